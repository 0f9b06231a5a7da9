#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Second command: builds and runs the whole test suite, in the normal build and
# again under AddressSanitizer with UndefinedBehaviorSanitizer; then builds the
# fuzz targets and runs each briefly (FUZZ_SECONDS, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Tests at once: at least four, since several spend most of their time waiting (on
# a Slurm job's time limit, on files copied in for --watch, on a signal's moment);
# on a small machine the others share its processors.
tests=$(( jobs > 4 ? jobs : 4 ))

bash scripts/install-deps.sh

echo "=== normal build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVEXLAR_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$tests" --output-on-failure

echo "=== sanitizer build"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLAR_TESTS=ON \
  -DVEXLAR_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize -j"$tests" --output-on-failure

if [ -d fuzz ] && [ -f fuzz/CMakeLists.txt ]; then
  echo "=== fuzz targets"
  bash fuzz/run.sh all "${FUZZ_SECONDS:-30}"
fi
