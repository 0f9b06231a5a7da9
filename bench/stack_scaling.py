#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The background step at growing stack lengths, streamed design against held.

usage: stack_scaling.py BUILD [--data DIR] [--mode crystal|default]
                        [--lengths 100,400,1000,3600] [--nsigmas 3,8] [--rounds 3]

Generates max(lengths) + 1 frames of 512 x 512 once into DIR/MODE (about 1.9 GB
for 3600; kept for the next run), then runs bench/stack_probe.cpp for every
length, nsigma and design in interleaved rounds, each in a process of its own, and
prints the median of each phase with the peak memory of the least run. The
streamed step must stay within 64 MiB, threshold at most 3.5 ns per voxel, stop
counting at the cap (in at most 0.1 s where the cap comes within 400 images), and
take at most 10 s at 3600 frames with nsigma 3; the script fails at the end if a
target was missed.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile


def ensure_frames(build, data, mode, count):
    folder = os.path.join(data, mode)
    last = os.path.join(folder, f"frame_value_{count}.bin")
    if not os.path.exists(last):
        os.makedirs(folder, exist_ok=True)
        extra = ["--crystal"] if mode == "crystal" else []
        subprocess.run([f"{build}/tools/vexlar-make-series", *extra, folder, "1", str(count)],
                       check=True, stdout=subprocess.DEVNULL)
    return folder


def probe(build, design, folder, frames, nsigma):
    out = tempfile.mkdtemp(prefix="vexlar-stack-")
    try:
        text = subprocess.run([f"{build}/bench/vexlar-stack-probe", design, folder + "/", "1",
                               str(frames + 1), nsigma, f"{out}/bg"], capture_output=True,
                              text=True, check=True).stdout
    finally:
        shutil.rmtree(out)
    return {k: v for k, v in (line.split() for line in text.splitlines())}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--data", default="/tmp/vexlar-stack-data")
    parser.add_argument("--mode", default="crystal", choices=("crystal", "default"))
    parser.add_argument("--lengths", default="100,400,1000,3600")
    parser.add_argument("--nsigmas", default="3,8")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--designs", default="streamed,held")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    lengths = [int(n) for n in args.lengths.split(",")]
    nsigmas = args.nsigmas.split(",")
    designs = args.designs.split(",")
    folder = ensure_frames(build, args.data, args.mode, max(lengths) + 1)

    runs = {}
    for _ in range(args.rounds):
        for n in lengths:
            for k in nsigmas:
                for design in designs:
                    runs.setdefault((n, k, design), []).append(probe(build, design, folder, n, k))

    def median(key, field):
        return statistics.median(float(r[field]) for r in runs[key])

    ok = True
    print(f"{args.mode} frames, median of {args.rounds} rounds; peak memory the least run's")
    print("| N | k | design | regions | images counted | step | threshold | ns/voxel "
          "| regions phase | writes | peak memory |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for n in lengths:
        for k in nsigmas:
            for design in designs:
                key = (n, k, design)
                peak = min(int(r["peak_rss_kb"]) for r in runs[key]) / 1024
                regions = runs[key][0]["regions"]
                counted = int(runs[key][0]["images_counted"])
                print(f"| {n} | {k} | {design} | {regions} | {counted} "
                      f"| {median(key, 'total_s'):.2f} s "
                      f"| {median(key, 'threshold_s'):.3f} s "
                      f"| {median(key, 'threshold_ns_per_voxel'):.2f} "
                      f"| {median(key, 'regions_s'):.3f} s | {median(key, 'write_s'):.2f} s "
                      f"| {peak:.1f} MiB |")
                if design != "streamed":
                    continue
                missed = []
                if peak > 64:
                    missed.append("peak > 64 MiB")
                if median(key, "threshold_ns_per_voxel") > 3.5:
                    missed.append("threshold > 3.5 ns per voxel")
                if regions == "65535" and counted <= 400 and median(key, "regions_s") > 0.1:
                    missed.append("count capped within 400 images > 0.1 s")
                if n == 3600 and k == "3" and median(key, "total_s") > 10:
                    missed.append("step > 10 s")
                held = (n, k, "held")
                if held in runs and runs[held][0]["regions"] != regions:
                    missed.append("another count than the held design")
                if missed:
                    ok = False
                    print(f"  MISSED at N = {n}, k = {k}: {', '.join(missed)}")
    print("targets: " + ("met" if ok else "MISSED"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
