#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Formatting, cppcheck and clang-tidy over the project's own code; prints findings.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h')
clang-format --dry-run -Werror $files
cppcheck --enable=warning,style,performance,portability --std=c++20 --quiet --error-exitcode=1 \
  --suppressions-list=.cppcheck-suppressions -I src -I tests -I tools src tools bench fuzz tests
[ -f build/compile_commands.json ] || cmake -S . -B build -DVEXLAR_BENCH=ON >/dev/null
# Its findings are read from its output: its own exit status also counts files it
# could not parse.
findings=$(run-clang-tidy -p build -quiet 'src/|tools/|bench/|fuzz/|tests/' 2>&1 || true)
grep -E "warning:|error:" <<<"$findings" && exit 1
echo "lint: clean"
