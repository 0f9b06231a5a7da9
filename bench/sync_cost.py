#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""What making the files durable costs: a series of FRAMES generated frames converted
by vexlar into new CBF files, and by vexlar-nxmx into one NXmx file, each as built
(vexlar: every file's disk writes started at its commit, one syncfs at the end;
vexlar-nxmx: its file synced before its rename), without any sync (the sync calls
made no-ops by a preloaded shim, libvexlar-no-sync.so), and for vexlar with every
CBF file synced before its rename (libvexlar-sync-each.so, the Python writer's rule).
Interleaved rounds, median wall time, a fresh output folder for every run. Fails when
vexlar as built is more than 1.15 x its time without syncs.

usage: sync_cost.py BUILD_DIR [--frames 100] [--repeats 15]
"""
import argparse
import json
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import fresh, timed  # noqa: E402
from nxmx_compare import description  # noqa: E402

TARGET = 1.15


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    shims = {name: f"{build}/bench/libvexlar-{name}.so" for name in ("no-sync", "sync-each")}
    work = tempfile.mkdtemp(prefix="vexlar-sync-bench-")
    raw = fresh(f"{work}/raw")
    timed([f"{build}/tools/vexlar-make-series", "-q", "-s", "2026", raw, "1", str(args.frames)],
          work)
    described = f"{work}/run.vexlar.json"
    with open(described, "w") as f:
        json.dump(description(args.frames), f)
    vexlar = [f"{build}/src/vexlar", "-d", raw + "/", "-c", f"1:{args.frames}", "-o", "out"]
    nxmx = [f"{build}/src/vexlar-nxmx", "-q", "-e", described, "-d", raw, "-o", "run.nxs"]
    configurations = {
        "vexlar as built (writes started at commit, syncfs at the end)": (vexlar, None),
        "vexlar without syncs": (vexlar, "no-sync"),
        "vexlar, every file synced before its rename": (vexlar, "sync-each"),
        "vexlar-nxmx as built (synced before its rename)": (nxmx, None),
        "vexlar-nxmx without syncs": (nxmx, "no-sync"),
    }
    times = {name: [] for name in configurations}
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["VEXLAR_NO_PROGRESS"] = "1"
    for _ in range(args.repeats):
        for name, (cmd, shim) in configurations.items():
            run = fresh(f"{work}/run")
            times[name].append(timed(cmd, run, {**env, "LD_PRELOAD": shims[shim]} if shim else env))
    print(f"\nDurable files: {args.frames} frames of 512 x 512, median of {args.repeats} "
          "interleaved rounds:")
    median = {name: statistics.median(t) for name, t in times.items()}
    for name, seconds in median.items():
        print(f"  {name:62s} {seconds * 1000:7.1f} ms  {args.frames / seconds:6.0f} frames/s")
    cost = median["vexlar as built (writes started at commit, syncfs at the end)"] / \
        median["vexlar without syncs"]
    each = median["vexlar, every file synced before its rename"] / median["vexlar without syncs"]
    nxmx_cost = median["vexlar-nxmx as built (synced before its rename)"] / \
        median["vexlar-nxmx without syncs"]
    print(f"  vexlar as built / without syncs {cost:.2f} x (target <= {TARGET}), every file "
          f"synced before its rename {each:.2f} x; vexlar-nxmx {nxmx_cost:.2f} x")
    fresh(work)
    os.rmdir(work)
    if cost > TARGET:
        sys.exit(f"missed: vexlar's syncs cost {cost:.2f} x")


if __name__ == "__main__":
    main()
