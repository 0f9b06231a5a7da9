#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The beam centre found from the frames: time and distance from the truth, per run,
and (with --dials) dials.search_beam_position on the same runs for comparison.

usage: beam_centre_bench.py BUILD_DIR [--repeats 5] [--dials]

Generates simulated crystal runs with BUILD_DIR/tools/vexlar-make-series (with and
without a beam stop, the beam on and off the chip cross, 60 to 100 frames) and
converts them with vexlar -v. For each, times reading the CBF files into counts
(FabIO) and find_beam_centre on them (median of REPEATS), and vexlar-experiment as a
whole process (no --beam-centre: it reads the files and finds the centre). With
--dials, each run is also imported into DIALS with the log's FS ! centre, its spots
found (nproc=4) and dials.search_beam_position run on them (max_cell=30, as
processing.md advises), once, timed as find_spots plus the search.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

# (name, generator options, raw frames)
RUNS = [
    ("direct beam", ["--beam", "240.3,272.8"], 60),
    ("beam stop", ["--beam", "240.3,272.8", "--beam-stop"], 60),
    ("beam stop on the chip cross", ["--beam", "258.1,262.7", "--beam-stop"], 100),
    ("beam stop far off, other orientation", ["--beam", "150.2,340.6", "--orientation",
                                              "10,70,-30", "--beam-stop"], 100),
]
DESCRIBE = ["--distance", "530", "--axis", "0.9396926,0.3420201,0", "--oscillation", "0.25",
            "--wavelength", "0.02508"]


def converted(build, d, options, frames):
    """Generates and converts one run in `d`; its truth's beam centre."""
    import json

    os.makedirs(os.path.join(d, "raw"))
    os.makedirs(os.path.join(d, "cbf"))
    subprocess.run([os.path.join(build, "tools", "vexlar-make-series"), "--quiet", "--crystal",
                    "--truth", "truth.json", *options, "raw", "1", str(frames)], cwd=d,
                   check=True)
    with open(os.path.join(d, "vexlar.log"), "wb") as log:
        subprocess.run([os.path.join(build, "src", "vexlar"), "-v", "-d", "raw", "-c",
                        f"1:{frames}", "-o", "cbf/xtal"], cwd=d, check=True, stdout=log)
    with open(os.path.join(d, "truth.json")) as f:
        return json.load(f)["beam_centre_px"]


def timed(function, repeats):
    """(median seconds, last result) of `repeats` calls of `function`."""
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def dials_search(d, env):
    """(seconds of find_spots + search, the centre found) by DIALS, imported with the
    FS ! centre the description takes from the log when told to (--beam-centre of
    the log's pixel)."""
    from vexlar.description import experiment
    from vexlar.detector.geometry import expanded_centre

    with open(os.path.join(d, "vexlar.log"), "rb") as f:
        fs = [expanded_centre(v) for v in experiment.read_log(f.read())["beam_readout"]]
    subprocess.run([sys.executable, "-m", "vexlar.description.command", "vexlar.log",
                    *DESCRIBE, "--beam-centre", ",".join(map(repr, fs)), "--no-check", "all"],
                   cwd=d, env=env, check=True, capture_output=True)
    images = sorted(os.path.join("cbf", n) for n in os.listdir(os.path.join(d, "cbf"))
                    if n.endswith(".cbf"))
    subprocess.run(["dials.import", *images], cwd=d, env=env, check=True, capture_output=True)
    start = time.perf_counter()
    for command in (["dials.find_spots", "imported.expt", "nproc=4"],
                    ["dials.search_beam_position", "imported.expt", "strong.refl", "max_cell=30"]):
        subprocess.run(command, cwd=d, env=env, check=True, capture_output=True)
    seconds = time.perf_counter() - start
    from dxtbx.model.experiment_list import ExperimentList

    found = ExperimentList.from_file(os.path.join(d, "optimised.expt"), check_format=False)[0]
    return seconds, found.detector[0].get_beam_centre_px(found.beam.get_s0())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--dials", action="store_true")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    sys.path.insert(0, os.path.join(build, "python"))
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    from vexlar.description import beam_centre
    from vexlar.detector import counts
    from vexlar.look import run_frames

    print(f"beam centre from the frames, median of {a.repeats}; 516 x 516 frames")
    print("| run | frames | read (FabIO) | find | vexlar-experiment | off the truth | spread |"
          + (" dials.search_beam_position (find_spots + search) | its distance |"
             if a.dials else ""))
    print("|---|---|---|---|---|---|---|" + ("---|---|" if a.dials else ""))
    with tempfile.TemporaryDirectory(prefix="vexlar-beam-bench-") as scratch:
        for number, (name, options, frames) in enumerate(RUNS):
            d = os.path.join(scratch, str(number))
            truth = converted(build, d, options, frames)
            names = sorted(os.path.join(d, "cbf", n) for n in os.listdir(os.path.join(d, "cbf")))
            read_s, images = timed(lambda: [run_frames.cbf_counts(n, 3, (516, 516))
                                            for n in names], a.repeats)
            trusted = ~counts.cross_mask(516, 516)
            find_s, found = timed(lambda: beam_centre.find_beam_centre(images, trusted),
                                  a.repeats)
            whole_s, _ = timed(lambda: subprocess.run(
                [sys.executable, "-m", "vexlar.description.command", "vexlar.log", *DESCRIBE],
                cwd=d, env=env, check=True, capture_output=True), a.repeats)
            row = (f"| {name} | {frames} | {read_s:.3f} s | {find_s:.3f} s | {whole_s:.2f} s | "
                   f"{found.distance(*truth):.3f} px | {found.spread:.3f} px |")
            if a.dials:
                seconds, centre = dials_search(d, env)
                row += f" {seconds:.1f} s | {np.hypot(centre[0] - truth[0], centre[1] - truth[1]):.2f} px |"
            print(row, flush=True)


if __name__ == "__main__":
    main()
