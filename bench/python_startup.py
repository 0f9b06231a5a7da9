#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""What the Python commands cost to start: the median wall time of `--help` (the
imports alone) and of a small real run of each, on a generated 12-frame crystal run:
vexlar-experiment describing it (its checks read three of the CBF files),
vexlar-xds-inp writing its XDS.INP, vexlar-look drawing one frame. A loop over many
runs pays each of these once a run. With --package DIR, the package folder to time
(default: this tree's python/), so that two trees can be compared.

usage: python_startup.py BUILD_DIR [--package DIR] [--runs 20]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import fresh, startup_ms  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--package", default=os.path.join(HERE, os.pardir, "python"))
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ["PYTHONPATH"] = os.path.abspath(args.package)
    os.environ["VEXLAR_NO_PROGRESS"] = "1"
    work = tempfile.mkdtemp(prefix="vexlar-python-startup-")
    fresh(f"{work}/raw")
    fresh(f"{work}/cbf")
    subprocess.run([f"{build}/tools/vexlar-make-series", "--crystal", "--truth", "truth.json",
                    "raw", "1", "12"], cwd=work, check=True, capture_output=True)
    with open(f"{work}/vexlar.log", "wb") as log:
        subprocess.run([f"{build}/src/vexlar", "-v", "-d", "raw", "-c", "1:12", "-o", "cbf/xtal"],
                       cwd=work, check=True, stdout=log)
    with open(f"{work}/truth.json") as f:
        truth = json.load(f)
    start, width = truth["oscillation"]
    described = ["--distance", repr(truth["distance_mm"]), "--wavelength",
                 repr(truth["wavelength"]), "--axis", ",".join(map(repr, truth["axis"])),
                 "--oscillation", repr(width), "--start", repr(start), "--beam-centre",
                 ",".join(map(repr, truth["beam_centre_px"]))]
    python = [sys.executable, "-m"]
    commands = [
        ("vexlar-experiment", "vexlar.description.command", ["vexlar.log", *described]),
        ("vexlar-xds-inp", "vexlar.xds.xds_inp",
         ["--experiment", "cbf/xtal.vexlar.json", "-o", "XDS.INP"]),
        ("vexlar-look", "vexlar.look.command",
         ["cbf/xtal.vexlar.json", "-o", "look", "--frame", "1", "-q"]),
    ]
    subprocess.run([*python, commands[0][1], *commands[0][2]], cwd=work, check=True,
                   capture_output=True)
    print(f"\nPython commands' start-up ({os.path.abspath(args.package)}), median wall time "
          f"of {args.runs} whole-process runs:")
    for name, module, run_args in commands:
        help_ms = startup_ms([*python, module, "--help"], work, args.runs)
        run_ms = startup_ms([*python, module, *run_args], work, args.runs)
        print(f"  {name:17s} --help {help_ms:6.1f} ms, a run {run_ms:6.1f} ms")


if __name__ == "__main__":
    main()
