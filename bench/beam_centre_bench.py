#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The beam centre found from the frames: time and distance from the truth, per run,
and (with --dials) dials.search_beam_position on the same runs for comparison.

usage: beam_centre_bench.py BUILD_DIR [--repeats 5] [--dials] [--random N]

Generates simulated crystal runs with BUILD_DIR/tools/vexlar-make-series (with and
without a beam stop, the beam on and off the chip cross, 60 to 1200 frames) and
converts them with vexlar -v. For each, times reading the CBF files into counts
(vexlar.formats.cbf_file) and find_beam_centre on them (median of REPEATS), and
vexlar-experiment as a whole process (no --beam-centre: it reads the files and finds the centre). With
--dials, each run is also imported into DIALS with the log's FS ! centre, its spots
found (nproc=4) and dials.search_beam_position run on them (max_cell=30, as
processing.md advises), once, timed as find_spots plus the search. With --random,
N more runs of random settings (seeded: the same runs every time) are counted as
found within 0.5 px of the truth, refused or wrong, and N/10 runs of the sample
series's drifting spots, which have no centre, as refused or not.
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
    ("beam stop, a long run of 0.05 deg", ["--beam", "240.3,272.8", "--beam-stop",
                                           "--oscillation", "0.05"], 1200),
]
# Runs longer than this are not given to dials.search_beam_position: its spot
# finding alone would take minutes.
DIALS_MOST_FRAMES = 200
DESCRIBE = ["--distance", "530", "--axis", "0.9396926,0.3420201,0", "--oscillation", "0.25",
            "--wavelength", "0.02508"]


def converted(build, d, options, frames, crystal=True):
    """Generates and converts one run in `d`; its truth's beam centre (None for the
    sample series, `crystal` False, whose spots drift and have no centre)."""
    import json

    os.makedirs(os.path.join(d, "raw"))
    os.makedirs(os.path.join(d, "cbf"))
    kind = ["--crystal", "--truth", "truth.json"] if crystal else []
    subprocess.run([os.path.join(build, "tools", "vexlar-make-series"), "--quiet", *kind,
                    *options, "raw", "1", str(frames)], cwd=d, check=True)
    with open(os.path.join(d, "vexlar.log"), "wb") as log:
        subprocess.run([os.path.join(build, "src", "vexlar"), "-v", "-d", "raw", "-c",
                        f"1:{frames}", "-o", "cbf/xtal"], cwd=d, check=True, stdout=log)
    if not crystal:
        return None
    with open(os.path.join(d, "truth.json")) as f:
        return json.load(f)["beam_centre_px"]


# The random runs' settings: beam anywhere or on the chip cross, any orientation,
# stop or not, 6 to 100 frames, weak to bright, these cells and mosaicities.
RANDOM_CELLS = ["9.8,14.6,19.2,90,103.4,90", "12,12,12,90,90,90", "5.5,7.1,8.3,80,95,100",
                "25,25,40,90,90,120", "18,31,47,90,90,90"]


def random_run(seed):
    """(generator options, raw frames) of random run `seed`."""
    import random

    r = random.Random(seed)

    def place():
        return r.choice([r.uniform(60, 450), r.uniform(252, 264)])

    options = ["--beam", f"{place():.2f},{place():.2f}", "--orientation",
               ",".join(f"{r.uniform(-90, 90):.1f}" for _ in range(3)), "-s", str(seed),
               "--scale", str(r.choice([0.03, 0.1, 0.3, 1, 3])), "--cell", r.choice(RANDOM_CELLS),
               "--mosaicity", str(r.choice([0.05, 0.1, 0.3]))]
    if r.choice([False, True]):
        options.append("--beam-stop")
    return options, r.choice([6, 12, 24, 60, 100])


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
    p.add_argument("--random", type=int, default=0, metavar="N")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    sys.path.insert(0, os.path.join(build, "python"))
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    from vexlar.description import beam_centre
    from vexlar.detector import counts
    from vexlar.look import run_frames

    print(f"beam centre from the frames, median of {a.repeats}; 516 x 516 frames")
    print("| run | frames | read | find | vexlar-experiment | off the truth | spread |"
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
            if a.dials and frames > DIALS_MOST_FRAMES:
                row += " (not run) | |"
            elif a.dials:
                seconds, centre = dials_search(d, env)
                off = np.hypot(centre[0] - truth[0], centre[1] - truth[1])
                row += f" {seconds:.1f} s | {off:.2f} px |"
            print(row, flush=True)
        outcomes = {"found": [], "refused": [], "wrong": []}
        by_length = {}
        for seed in range(1, a.random + 1):
            options, frames = random_run(seed)
            d = os.path.join(scratch, f"random{seed}")
            truth = converted(build, d, options, frames)
            names = sorted(os.path.join(d, "cbf", n) for n in os.listdir(os.path.join(d, "cbf")))
            images = [run_frames.cbf_counts(n, 3, (516, 516)) for n in names]
            try:
                found = beam_centre.find_beam_centre(images, ~counts.cross_mask(516, 516))
            except beam_centre.NoBeamCentre:
                outcomes["refused"].append(seed)
                by_length.setdefault(frames, []).append(False)
                continue
            off = found.distance(*truth)
            outcomes["found" if off <= 0.5 else "wrong"].append(off)
            by_length.setdefault(frames, []).append(off <= 0.5)
        drifting = []
        for seed in range(1, a.random // 10 + 1):
            d = os.path.join(scratch, f"drifting{seed}")
            converted(build, d, ["-s", str(seed)], 60, crystal=False)
            names = sorted(os.path.join(d, "cbf", n) for n in os.listdir(os.path.join(d, "cbf")))
            images = [run_frames.cbf_counts(n, 3, (516, 516)) for n in names]
            try:
                beam_centre.find_beam_centre(images, ~counts.cross_mask(516, 516))
                drifting.append(False)
            except beam_centre.NoBeamCentre:
                drifting.append(True)
        if a.random:
            print(f"{len(drifting)} runs of drifting spots (no centre of symmetry), 60 frames: "
                  f"{sum(drifting)} refused")
            found = outcomes["found"]
            print(f"{a.random} random runs: {len(found)} found within 0.5 px (at most "
                  f"{max(found, default=float('nan')):.3f} px off), {len(outcomes['refused'])} "
                  f"refused, {len(outcomes['wrong'])} wrong; found by length: "
                  + ", ".join(f"{n} frames {sum(v)} of {len(v)}"
                              for n, v in sorted(by_length.items())))


if __name__ == "__main__":
    main()
