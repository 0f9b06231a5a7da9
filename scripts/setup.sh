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

# The demo's experiment description, from the generator's truth: what a user would
# give vexlar-experiment from the microscope's settings.
PYTHONPATH=build/python /usr/bin/python3 - <<'PYTHON'
import json
from vexlar.description.command import main
with open("demo/truth.json") as f:
    truth = json.load(f)
start, width = truth["oscillation"]
raise SystemExit(main(["demo/vexlar.log", "--distance", repr(truth["distance_mm"]),
      "--axis", ",".join(map(repr, truth["axis"])), "--oscillation", repr(width),
      "--start", repr(start), "--wavelength", repr(truth["wavelength"]),
      "--beam-centre", ",".join(map(repr, truth["beam_centre_px"]))]))
PYTHON
echo "described the run in demo/cbf/sample.vexlar.json: in demo/, dials.import cbf/*.cbf needs no option"
PYTHONPATH=build/python /usr/bin/python3 -m vexlar.look.command --quiet demo/cbf/sample.vexlar.json -o demo/look
echo "drew the run and its frames: demo/look/run.png and demo/look/frames.png"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo cmake --install build >/dev/null
echo "installed $(command -v vexlar) and the DIALS format class"
