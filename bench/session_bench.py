#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""A whole session's wall time against the same steps run one after another.

usage: session_bench.py BUILD_DIR [--jobs N] [--nproc N] [--sequential] [--keep DIR]

Generates the tests' monoclinic session (tests/python/support/session_fixture.py:
fifteen crystals of 30-60 degrees, one blank, one of another phase, one outlier) and
runs `vexlar-session run` on it once, with the program's own choice of jobs and
processors unless --jobs/--nproc are given. From that one run it reads every step's
time: each run's outcome.json ("seconds") and the merge's merge.json. The steps run
one after another would take their sum (per-run processing summed, plus the merge);
the session's wall time is set against that sum. The steps' times in a parallel
session are those of processes sharing the machine, so --sequential also runs the
session again with --jobs 1 (each run alone, the same processors per run) for a
baseline measured without that sharing.

Prints where the time went: each step summed over the runs, the merge's steps, the
runs' wall span, and the merge's (which waits for the last run).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")


def environment(build):
    support = os.path.join(SOURCE, "tests", "python", "support")
    return dict(os.environ,
                PYTHONPATH=os.pathsep.join([os.path.join(support, "isolated"),
                                            os.path.join(build, "python"), support]),
                VEXLAR=os.path.join(build, "src", "vexlar"),
                VEXLAR_NXMX=os.path.join(build, "src", "vexlar-nxmx"),
                VEXLAR_MAKE_SERIES=os.path.join(build, "tools", "vexlar-make-series"),
                VEXLAR_NO_PROGRESS="1")


def session(folder, env, options):
    """Runs vexlar-session run on folder/session into folder/OUT-NAME; returns (wall
    seconds, OUT)."""
    out = os.path.join(folder, "out" + "".join(options).replace("-", "_"))
    program = [sys.executable, "-m", "vexlar.session.command"]
    start = time.monotonic()
    subprocess.run([*program, "run", os.path.join(folder, "session"), "--profile",
                    os.path.join(folder, "instrument.json"), "-o", out, *options],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start, out


def steps(out):
    """({step: seconds summed over the runs}, {merge step: seconds}, runs' summed
    seconds, merge seconds)."""
    per_step = {}
    for name in sorted(os.listdir(os.path.join(out, "runs"))):
        path = os.path.join(out, "runs", name, "outcome.json")
        if os.path.exists(path):
            with open(path) as f:
                for step, seconds in json.load(f).get("seconds", {}).items():
                    per_step[step] = per_step.get(step, 0.0) + seconds
    with open(os.path.join(out, "merge.json")) as f:
        merging = json.load(f).get("seconds", {})
    return per_step, merging, sum(per_step.values()), sum(merging.values())


def report(title, wall, out):
    per_step, merging, runs, merged = steps(out)
    total = runs + merged
    print(f"--- {title}")
    print(f"session wall time {wall:.1f} s; the same steps one after another {total:.1f} s "
          f"(runs {runs:.1f} s + merge {merged:.1f} s): {wall / total:.3f} x")
    print("runs, each step summed: " + ", ".join(f"{k} {v:.1f} s" for k, v in per_step.items()))
    print("merge: " + ", ".join(f"{k} {v:.1f} s" for k, v in merging.items()))
    print(f"wall time before the merge {wall - merged:.1f} s, the merge {merged:.1f} s "
          f"({100 * merged / wall:.0f} % of the wall time: it waits for the last run)")
    return total


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--jobs", type=int)
    p.add_argument("--nproc", type=int)
    p.add_argument("--sequential", action="store_true")
    p.add_argument("--keep", metavar="DIR")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    env = environment(build)
    sys.path[:0] = env["PYTHONPATH"].split(os.pathsep)
    import session_fixture

    with tempfile.TemporaryDirectory(prefix="vexlar-session-bench-") as scratch:
        folder = a.keep or scratch
        os.makedirs(folder, exist_ok=True)
        os.environ.update(env)
        session_fixture.write_session(os.path.join(folder, "session"),
                                      os.path.join(folder, "truth"),
                                      session_fixture.monoclinic_crystals(),
                                      env["VEXLAR_MAKE_SERIES"])
        subprocess.run([sys.executable, "-m", "vexlar.session.command", "profile",
                        *session_fixture.PROFILE_OPTIONS, "-o",
                        os.path.join(folder, "instrument.json")], env=env, check=True)
        options = []
        if a.jobs:
            options += ["--jobs", str(a.jobs)]
        if a.nproc:
            options += ["--nproc", str(a.nproc)]
        wall, out = session(folder, env, options)
        print(f"{os.cpu_count()} processors; vexlar-session run {' '.join(options)}")
        report("the session", wall, out)
        if a.sequential:
            one_by_one = ["--jobs", "1"] + (["--nproc", str(a.nproc)] if a.nproc else [])
            sequential_wall, sequential_out = session(folder, env, one_by_one)
            report("the same session, one run at a time", sequential_wall, sequential_out)
            print(f"session wall time against the one-at-a-time session's: "
                  f"{wall / sequential_wall:.3f} x")


if __name__ == "__main__":
    main()
