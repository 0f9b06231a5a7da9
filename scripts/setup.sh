#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# First command on a fresh machine: installs what is missing, builds vexlar, converts
# a generated rotation series of a known crystal (100 frames) into CBF files in demo/,
# and installs vexlar with its DIALS format class under /usr/local.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVEXLAR_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"

rm -rf demo && mkdir -p demo/raw demo/cbf
build/tools/vexlar-make-series -s 2026 --crystal --truth demo/truth.json demo/raw 1 100
build/src/vexlar -v -d demo/raw -c 1:100 -o demo/cbf/sample | tee demo/vexlar.log | tail -n 3
echo "converted $(ls demo/cbf | wc -l) frames into demo/cbf/; the crystal's truth is in demo/truth.json"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo cmake --install build >/dev/null
echo "installed $(command -v vexlar) and the DIALS format class"
