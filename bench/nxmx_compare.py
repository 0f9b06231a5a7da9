#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-nxmx against vexlar's warm CBF series on the same generated frames: frames
per second of whole-process runs (interleaved rounds, medians), peak memory, and the
size of the one NXmx file against the CBF files' total. Checks first that every
pixel of the NXmx file equals vexlar's CBF files (h5py against FabIO). vexlar runs on
one thread; vexlar-nxmx compresses its chunks on worker threads (up to three, one
fewer than the processors it may use). Prints the load average before and after.

usage: nxmx_compare.py BUILD_DIR [--frames 300] [--repeats 5]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import fabio
import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import fresh, peak_kb, timed  # noqa: E402

TARGET = 2.0  # vexlar-nxmx (bitshuffle + LZ4) / vexlar warm CBF series, frames per second


def description(frames):
    return {
        "format": "vexlar-experiment", "version": 1,
        "frames": {"template": "out_###.cbf", "first": 1, "last": frames, "missing": [],
                   "raw_first": 1, "raw_last": frames, "sum": 1, "divisor": 3,
                   "readout": [512, 512]},
        "beam": {"wavelength": 0.02508, "probe": "electron"},
        "detector": {"distance": 530.0, "beam_centre": [240.3, 272.8], "pixel_size": 0.055,
                     "saturation": 11810},
        "goniometer": {"axis": [0.939693, 0.342020, 0.0], "start": 0.0, "oscillation": 0.25},
        "exposure": 0.1,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    vexlar = f"{build}/src/vexlar"
    nxmx = f"{build}/src/vexlar-nxmx"
    frames = args.frames
    work = tempfile.mkdtemp(prefix="vexlar-nxmx-bench-")
    raw = fresh(f"{work}/raw")
    subprocess.run([f"{build}/tools/vexlar-make-series", "-s", "2026", raw, "1", str(frames)],
                   check=True)
    described = f"{work}/out.vexlar.json"
    with open(described, "w") as f:
        json.dump(description(frames), f)
    print(f"\n{frames} generated frames of 512 x 512; vexlar-nxmx against vexlar's CBF series")

    # The same pixels as vexlar's at -X 1, the only divisor vexlar-nxmx writes (counts);
    # the CBF files' size at vexlar's default -X 3 too.
    sizes = {}
    v = fresh(f"{work}/v1")
    timed([vexlar, "-d", raw, "-c", f"1:{frames}", "-X", "1", "-o", "out"], v)
    for compression in ("bslz4", "deflate"):
        n = fresh(f"{work}/n{compression}")
        timed([nxmx, "-e", described, "-d", raw, "-z", compression, "-o", "out.nxs"], n)
        with h5py.File(f"{n}/out.nxs", "r") as f:
            data = f["/entry/data/data"]
            same = data.shape[0] == frames and all(
                np.array_equal(data[k], fabio.open(f"{v}/out_{k + 1:03d}.cbf").data)
                for k in range(frames))
        print(f"{compression}: every pixel equal to vexlar's -X 1 CBF files: "
              f"{'yes' if same else 'NO'}")
        if not same:
            sys.exit(1)
        sizes[f"nxmx {compression}"] = os.path.getsize(f"{n}/out.nxs")
    for divisor in ("3", "1"):
        v = fresh(f"{work}/v{divisor}")
        timed([vexlar, "-d", raw, "-c", f"1:{frames}", "-X", divisor, "-o", "out"], v)
        sizes[f"cbf -X {divisor}"] = sum(os.path.getsize(f"{v}/{name}") for name in os.listdir(v))

    configs = [
        ("vexlar (CBF)", [vexlar, "-d", raw, "-c", f"1:{frames}", "-o", "out"]),
        ("vexlar-nxmx bslz4", [nxmx, "-e", described, "-d", raw, "-o", "out.nxs"]),
        ("vexlar-nxmx deflate", [nxmx, "-e", described, "-d", raw, "-z", "deflate", "-o",
                                 "out.nxs"]),
        ("vexlar -s 10 (CBF)", [vexlar, "-d", raw, "-c", f"1:{frames}", "-s", "10", "-o", "out"]),
        ("vexlar-nxmx -s 10 bslz4", [nxmx, "-e", described, "-d", raw, "-s", "10", "-o",
                                     "out.nxs"]),
    ]
    # Warm: every input read once before the rounds.
    timed(configs[0][1], fresh(f"{work}/run"))
    seconds = {name: [] for name, _ in configs}
    load_before = os.getloadavg()[0]
    for _ in range(args.repeats):
        for name, cmd in configs:
            seconds[name].append(timed(cmd, fresh(f"{work}/run")))
    load = os.getloadavg()[0]
    print(f"\nmedian of {args.repeats} interleaved whole-process runs, load average "
          f"{load_before:.2f} before them, {load:.2f} after (input frames per second; "
          "peak memory of one more run):")
    fps = {}
    for name, cmd in configs:
        med = statistics.median(seconds[name])
        fps[name] = frames / med
        peak = peak_kb(cmd, fresh(f"{work}/run")) / 1024
        print(f"  {name:26s} {med:7.3f} s  {fps[name]:8.1f} frames/s  peak {peak:6.1f} MB")
    r = fps["vexlar-nxmx bslz4"] / fps["vexlar (CBF)"]
    ok = r >= TARGET
    print(f"  vexlar-nxmx bslz4 / vexlar: {r:.2f} x (target >= {TARGET}: "
          f"{'met' if ok else 'MISSED'})")
    print(f"  vexlar-nxmx deflate / vexlar: {fps['vexlar-nxmx deflate'] / fps['vexlar (CBF)']:.2f} x")
    print(f"  -s 10: vexlar-nxmx / vexlar: "
          f"{fps['vexlar-nxmx -s 10 bslz4'] / fps['vexlar -s 10 (CBF)']:.2f} x")

    print(f"\nsizes of {frames} frames:")
    cbf = sizes["cbf -X 1"]
    parts = ", ".join(f"NXmx {c} {sizes[f'nxmx {c}'] / 1e6:.1f} MB ({sizes[f'nxmx {c}'] / cbf:.2f} x)"
                      for c in ("bslz4", "deflate"))
    print(f"  CBF files -X 1 {cbf / 1e6:.1f} MB (-X 3 {sizes['cbf -X 3'] / 1e6:.1f} MB); {parts}")
    shutil.rmtree(work)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
