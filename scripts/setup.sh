#!/usr/bin/env bash
# First command on a fresh machine: installs what is missing, builds vexlar, and
# converts a generated sample series of 100 frames into CBF files in demo/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVEXLAR_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"

rm -rf demo && mkdir -p demo/raw demo/cbf
build/tools/vexlar-make-series -s 2026 demo/raw 1 100
build/src/vexlar -v -d demo/raw -c 1:100 -o demo/cbf/sample
echo "converted $(ls demo/cbf | wc -l) frames into demo/cbf/"
