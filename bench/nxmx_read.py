#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""vexlar's checked reading of NXmx chunks against HDF5's filters, and vexlar-look on
a file that is mostly unwritten.

usage: nxmx_read.py BUILD_DIR [--frames 300] [--repeats 5]

1. Generates FRAMES raw frames of the crystal series (BUILD_DIR/tools/vexlar-make-series
   --crystal), describes them and writes them with BUILD_DIR/src/vexlar-nxmx as
   bitshuffle + LZ4 and as deflate. Reads every frame REPEATS times, interleaved: through
   HDF5's filter (h5py, dataset[i]) and through vexlar.formats.nxmx_chunks (the chunk
   read raw, its structure checked, decoded by LZ4's checked decoder and NumPy), without
   and with the frame checksums verified. Every frame read both ways must be equal.
   Prints the median milliseconds a frame of each.
2. A file of 65,535 frames of which 10 were written (the rest missing): the median
   wall time of REPEATS runs of vexlar-look on it, and the time h5py takes to read
   2,000 of its unwritten frames (each returns the fill value), scaled to all of them.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def described_series(build, d, frames, generator=(), env=None):
    """Raw frames 1..`frames` in d/raw (vexlar-make-series with `generator`), converted
    by vexlar -v into d/cbf and described by vexlar-experiment; the description's
    path."""
    os.makedirs(os.path.join(d, "raw"))
    os.makedirs(os.path.join(d, "cbf"))
    subprocess.run([os.path.join(build, "tools", "vexlar-make-series"), *generator, "raw", "1",
                    str(frames)], cwd=d, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(d, "vexlar.log"), "wb") as log:
        subprocess.run([os.path.join(build, "src", "vexlar"), "-v", "-d", "raw", "-c",
                        f"1:{frames}", "-o", "cbf/run"], cwd=d, check=True, stdout=log)
    subprocess.run([sys.executable, "-m", "vexlar.description.command", "vexlar.log",
                    "--distance", "530", "--axis-angle", "20", "--oscillation", "0.25"],
                   cwd=d, env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return os.path.join(d, "cbf", "run.vexlar.json")


def nxmx_file(build, d, described, path, *options):
    """vexlar-nxmx on the description `described` and d/raw into `path`; `path`."""
    subprocess.run([os.path.join(build, "src", "vexlar-nxmx"), "-e", described, "-d", "raw",
                    *options, "-o", path], cwd=d, check=True, stdout=subprocess.DEVNULL)
    return path


def per_frame_ms(read, count):
    start = time.perf_counter()
    for i in range(count):
        read(i)
    return (time.perf_counter() - start) / count * 1e3


def decode_speed(path, repeats):
    import h5py

    from vexlar.formats import nxmx_chunks

    with h5py.File(path, "r") as f:
        data = f["/entry/data/data"]
        count = data.shape[0]
        plain = nxmx_chunks.Frames(data)
        sums = np.array([zlib.crc32(np.ascontiguousarray(data[i], "<i4").tobytes())
                         for i in range(count)])
        checked = nxmx_chunks.Frames(data, sums)
        for i in range(count):
            assert np.array_equal(checked.read(i), data[i]), i
        ways = {"HDF5's filter (h5py)": lambda i: data[i], "checked": plain.read,
                "checked + CRC-32": checked.read}
        times = {name: [] for name in ways}
        for _ in range(repeats):
            for name, read in ways.items():
                times[name].append(per_frame_ms(read, count))
    return {name: statistics.median(t) for name, t in times.items()}


def sparse_file(build, d, env):
    """A file of 65,535 frames holding frames 1-10."""
    s = os.path.join(d, "sparse")
    described = described_series(build, s, 10, env=env)
    with open(described) as f:
        description = json.load(f)
    description["frames"].update(raw_last=65535, last=65535, missing=list(range(11, 65536)))
    with open(described, "w") as f:
        json.dump(description, f)
    return nxmx_file(build, s, described, os.path.join(s, "sparse.nxs"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--frames", type=int, default=300)
    p.add_argument("--repeats", type=int, default=5)
    a = p.parse_args()
    build = os.path.abspath(a.build)
    python = os.path.join(build, "python")
    sys.path.insert(0, python)
    env = dict(os.environ, PYTHONPATH=python, VEXLAR_NO_PROGRESS="1")
    with tempfile.TemporaryDirectory(prefix="vexlar-nxmx-read-") as d:
        print(f"reading {a.frames} frames of 516 x 516 (crystal series), median of {a.repeats} "
              "interleaved passes, ms a frame")
        print("| compression | HDF5's filter (h5py) | checked | checked + CRC-32 |")
        print("|---|---|---|---|")
        series = os.path.join(d, "series")
        described = described_series(build, series, a.frames, ("--crystal",), env)
        for compression in ("bslz4", "deflate"):
            path = nxmx_file(build, series, described, os.path.join(series, compression + ".nxs"),
                             "-z", compression)
            speeds = decode_speed(path, a.repeats)
            print(f"| {compression} | " + " | ".join(f"{v:.2f} ms" for v in speeds.values())
                  + " |")
        import h5py

        path = sparse_file(build, d, env)
        walls = []
        for k in range(a.repeats):
            start = time.monotonic()
            subprocess.run([sys.executable, "-m", "vexlar.look.command", "-q", path, "-o",
                            os.path.join(d, f"look-{k}")], env=env, check=True)
            walls.append(time.monotonic() - start)
        with h5py.File(path, "r") as f:
            data = f["/entry/data/data"]
            start = time.perf_counter()
            for i in range(10, 2010):
                data[i]
            every = (time.perf_counter() - start) / 2000 * (data.shape[0] - 10)
        print(f"65,535 frames, 10 written: vexlar-look {statistics.median(walls):.2f} s "
              f"(median of {a.repeats}); h5py reading every unwritten frame {every:.0f} s "
              "(2,000 timed, scaled)")


if __name__ == "__main__":
    main()
