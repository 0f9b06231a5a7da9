#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""What a vexlar-nxmx run costs before and beside its frames: the median wall time of
`vexlar-nxmx -h` (start-up: loading, relocation, static initialisers) and of a
conversion of one generated frame (HDF5's set-up, the file, the pixel mask, the
metadata), with the shared libraries each binary loads. With --shared BUILD_DIR, the
same for a vexlar-nxmx built there with -DVEXLAR_STATIC_LIBRARIES=OFF (Debian's
shared HDF5).

usage: nxmx_startup.py BUILD_DIR [--shared BUILD_DIR] [--runs 50]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import fresh, startup_ms  # noqa: E402
from nxmx_compare import description  # noqa: E402


def libraries(binary):
    """The shared objects the dynamic loader maps for `binary`, as ldd lists them
    (the kernel's vDSO not counted)."""
    listed = subprocess.run([binary], env={"LD_TRACE_LOADED_OBJECTS": "1"},
                            capture_output=True, text=True, check=True).stdout
    return sum(1 for line in listed.splitlines() if line.strip() and "vdso" not in line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--shared", help="a build directory configured with "
                        "-DVEXLAR_STATIC_LIBRARIES=OFF")
    parser.add_argument("--runs", type=int, default=50)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="vexlar-nxmx-startup-")
    raw = fresh(f"{work}/raw")
    subprocess.run([f"{build}/tools/vexlar-make-series", "-s", "2026", raw, "1", "1"],
                   check=True, capture_output=True)
    described = f"{work}/one.vexlar.json"
    with open(described, "w") as f:
        json.dump(description(1), f)

    builds = [("static archives", build)]
    if args.shared:
        builds.append(("shared libraries", os.path.abspath(args.shared)))
    print(f"\nvexlar-nxmx start-up, median wall time of {args.runs} whole-process runs:")
    for name, directory in builds:
        nxmx = f"{directory}/src/vexlar-nxmx"
        run = fresh(f"{work}/run")
        help_ms = startup_ms([nxmx, "-h"], run, args.runs)
        one_ms = startup_ms([nxmx, "-e", described, "-d", raw, "-o", "one.nxs"], run, args.runs,
                            output="one.nxs")
        print(f"  {name:17s} -h {help_ms:5.1f} ms, one frame {one_ms:5.1f} ms, "
              f"{libraries(nxmx)} shared libraries")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
