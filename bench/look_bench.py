#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-look on a long run: wall time, frames per second and peak memory.

usage: look_bench.py BUILD_DIR [--frames 3600] [--repeats 3] [--crystal]

Generates FRAMES raw frames with BUILD_DIR/tools/vexlar-make-series (the sample
series, or --crystal's rotation series), converts them with vexlar -v into CBF
files and with vexlar-nxmx into one NXmx file, writes the run's description, and
runs vexlar-look (with --json) on both, REPEATS times each, interleaved, under
GNU time for the peak resident memory. Prints the median of each. The frames are
read one at a time, so the peak memory should not grow with the run: a run held in
memory would take FRAMES x 516 x 516 x 4 bytes.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_SOURCE = os.path.join(HERE, "..", "python")


def timed(args, cwd, env):
    """(wall seconds, peak resident MB) of one run of `args`."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.monotonic()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *args], cwd=cwd, env=env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.monotonic() - start
        return wall, int(report.read().split()[-1]) / 1024.0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--frames", type=int, default=3600)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--crystal", action="store_true")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), VEXLAR_NO_PROGRESS="1")
    with tempfile.TemporaryDirectory(prefix="vexlar-look-bench-") as d:
        os.makedirs(os.path.join(d, "raw"))
        os.makedirs(os.path.join(d, "cbf"))
        generator = [os.path.join(build, "tools", "vexlar-make-series")]
        if a.crystal:
            generator += ["--crystal"]
        subprocess.run(generator + ["raw", "1", str(a.frames)], cwd=d, check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(d, "vexlar.log"), "wb") as log:
            subprocess.run([os.path.join(build, "src", "vexlar"), "-v", "-d", "raw", "-c",
                            f"1:{a.frames}", "-o", "cbf/run"], cwd=d, check=True, stdout=log)
        subprocess.run([sys.executable, "-m", "vexlar.description.command", "vexlar.log",
                        "--distance", "530", "--axis-angle", "20", "--oscillation", "0.05"],
                       cwd=d, env=env, check=True)
        subprocess.run([os.path.join(build, "src", "vexlar-nxmx"), "-e", "cbf/run.vexlar.json",
                        "-d", "raw", "-o", "run.nxs"], cwd=d, check=True,
                       stdout=subprocess.DEVNULL)
        look = [sys.executable, "-m", "vexlar.look.command", "--json"]
        cases = {"CBF files + description": look + ["cbf/run.vexlar.json", "-o", "look-cbf"],
                 "NXmx file (bslz4)": look + ["run.nxs", "-o", "look-nxmx"]}
        results = {name: [] for name in cases}
        for _ in range(a.repeats):
            for name, args in cases.items():
                results[name].append(timed(args, d, env))
        with open(os.path.join(d, "look-cbf", "frames.json")) as f:
            assert len(json.load(f)["frames"]) == a.frames
        held_mb = a.frames * 516 * 516 * 4 / 1e6
        print(f"vexlar-look, {a.frames} frames of 516 x 516 ({'crystal' if a.crystal else 'sample'}"
              f" series), median of {a.repeats}; the series held in memory would be "
              f"{held_mb:.0f} MB")
        print("| input | time | frames/s | peak memory |")
        print("|---|---|---|---|")
        for name, runs in results.items():
            wall = statistics.median(r[0] for r in runs)
            peak = statistics.median(r[1] for r in runs)
            print(f"| {name} | {wall:.1f} s | {a.frames / wall:.0f} | {peak:.0f} MB |")


if __name__ == "__main__":
    main()
