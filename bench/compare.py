#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Whole-process comparison of vexlar with an untuned CBFlib baseline and a
numpy + FabIO pipeline on the same generated frames. Interleaved and repeated:
each round runs every configuration once; the medians are reported.

Also: a cold series (every input evicted from the page cache before each run)
against the warm one, vexlar against the ceiling of its CBFlib calls on images held
in memory, -s 100 against only reading the frames, and the start-up of -V and of a
one-frame -f.

usage: compare.py BUILD_DIR [--frames 300] [--repeats 5]
"""
import argparse
import filecmp
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(cmd, cwd, env=None):
    """Runs cmd; returns its wall seconds."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, _ = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed ({status}): {' '.join(cmd)}")
    return seconds


def peak_kb(cmd, cwd, env=None):
    """Runs cmd under GNU time and returns its peak resident KB. (A child's own
    rusage is no measure: it counts the pages of this Python process it was forked
    from, some 10 MB.)"""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *cmd], cwd=cwd, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return int(report.read().split()[-1])


def evict(paths):
    """Drops the files from the page cache (their pages are clean after the sync) and
    returns how many of their bytes are still resident, as fincore counts them."""
    os.sync()
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
    resident = 0
    for start in range(0, len(paths), 200):
        out = subprocess.run(["fincore", "--bytes", "--noheadings", "--raw", "--output", "RES",
                              *paths[start:start + 200]], capture_output=True, text=True,
                             check=True).stdout
        resident += sum(int(v) for v in out.split())
    return resident


def startup_ms(cmd, cwd, runs, output=None):
    """Median wall milliseconds of `runs` runs of cmd. `output` is removed before each
    run, as a script converting file after file writes new names: replacing a file by
    a rename makes ext4 flush it first (auto_da_alloc), which is not start-up."""
    times = []
    for _ in range(runs):
        if output and os.path.exists(os.path.join(cwd, output)):
            os.remove(os.path.join(cwd, output))
        times.append(timed(cmd, cwd) * 1000)
    return statistics.median(times)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--shared-vexlar", help="vexlar linked with the shared libraries")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    vexlar = f"{build}/src/vexlar"
    baseline = f"{build}/bench/vexlar-baseline"
    ceiling = f"{build}/bench/vexlar-ceiling"
    read_only = f"{build}/bench/vexlar-read-only"
    probe = f"{build}/bench/vexlar-stack-probe"
    frames = args.frames
    work = tempfile.mkdtemp(prefix="vexlar-bench-")
    raw = fresh(f"{work}/raw")
    home = fresh(f"{work}/home")
    env = dict(os.environ, HOME=home)
    subprocess.run([f"{build}/tools/vexlar-make-series", "-s", "2026", raw, "1", str(frames)],
                   check=True)
    print(f"{frames} generated frames of 512 x 512 in {raw}")

    # Same bytes as the baseline, file for file.
    v, b = fresh(f"{work}/v"), fresh(f"{work}/b")
    timed([vexlar, "-d", raw, "-c", f"1:{frames}", "-o", "out"], v, env)
    timed([baseline, raw, "1", str(frames), "out"], b, env)
    names = sorted(os.listdir(b))
    same = len(names) == frames and sorted(os.listdir(v)) == names and all(
        filecmp.cmp(f"{v}/{n}", f"{b}/{n}", shallow=False) for n in names)
    print(f"byte-identical to the baseline: {'yes' if same else 'NO'} ({len(names)} files)")
    if not same:
        sys.exit(1)

    # HOME unset, missing, or an empty folder: works and leaves nothing there.
    for label, home_env in (("unset", None), ("missing", f"{work}/no/such/home"),
                            ("empty folder", fresh(f"{work}/home2"))):
        e = dict(os.environ)
        e.pop("HOME", None)
        if home_env:
            e["HOME"] = home_env
        timed([vexlar, "-d", raw, "-c", "1:5", "-o", "h"], fresh(f"{work}/h"), e)
        left = os.listdir(home_env) if home_env and os.path.isdir(home_env) else []
        print(f"HOME {label}: converted, left behind in HOME: {left or 'nothing'}")

    # The ceiling writes the same bytes as vexlar.
    c = fresh(f"{work}/c")
    subprocess.run([ceiling, raw, "1", str(frames), "out"], cwd=c, check=True,
                   stdout=subprocess.DEVNULL)
    same = all(filecmp.cmp(f"{v}/{n}", f"{c}/{n}", shallow=False) for n in names)
    print(f"ceiling byte-identical to vexlar: {'yes' if same else 'NO'}")
    if not same:
        sys.exit(1)

    inputs = [f"{raw}/frame_value_{n}.bin" for n in range(1, frames + 1)]
    left = evict(inputs)
    print(f"page cache after evicting the {frames} inputs: {left} bytes resident")
    one = fresh(f"{work}/one")
    shutil.copy(inputs[0], f"{one}/frame.bin")

    stack_frames = min(100, frames - 1)
    hundred = frames // 100 * 100
    configs = [
        ("vexlar cold", [vexlar, "-d", raw, "-c", f"1:{frames}", "-o", "out"], frames),
        ("vexlar", [vexlar, "-d", raw, "-c", f"1:{frames}", "-o", "out"], frames),
        ("ceiling", [ceiling, raw, "1", str(frames), "out"], frames),
        ("vexlar -s 100", [vexlar, "-d", raw, "-c", f"1:{hundred}", "-s", "100", "-o", "big"],
         hundred),
        ("read only", [read_only, raw, "1", str(hundred)], hundred),
        ("vexlar -s 10", [vexlar, "-d", raw, "-c", f"1:{frames}", "-s", "10", "-o", "sum"], frames),
        ("baseline", [baseline, raw, "1", str(frames), "out"], frames),
        ("fabio", ["/usr/bin/python3", f"{HERE}/fabio_pipeline.py", raw, "1", str(frames), "out"],
         frames),
        (f"vexlar -b 3 ({stack_frames} frames)",
         [vexlar, "-d", raw + "/", "-c", f"1:{stack_frames + 1}", "-b", "3", "-o", "bg"],
         stack_frames + 1),
    ]
    seconds = {name: [] for name, _, _ in configs}
    rss = {name: [] for name, _, _ in configs}
    resident_before_cold = []
    shared = os.path.abspath(args.shared_vexlar) if args.shared_vexlar else None
    starters = [("vexlar", vexlar)] + ([("shared", shared)] if shared else [])
    startup = {f"{label} {run}": [] for label, _ in starters for run in ("-V", "-f")}
    for _ in range(args.repeats):
        for name, cmd, _ in configs:
            out = fresh(f"{work}/run")
            if name == "vexlar cold":
                resident_before_cold.append(evict(inputs))
            elif name == "ceiling":
                # Only the writes count: the program times them itself.
                proc = subprocess.run(cmd, cwd=out, env=env, capture_output=True, text=True,
                                      check=True)
                seconds[name].append(float(proc.stdout))
                continue
            seconds[name].append(timed(cmd, out, env))
        for label, program in starters:
            startup[f"{label} -V"].append(startup_ms([program, "-V"], one, 10))
            startup[f"{label} -f"].append(
                startup_ms([program, "-f", "frame.bin", "-o", "frame.cbf"], one, 10, "frame.cbf"))
    for name, cmd, _ in configs:
        if name != "ceiling":
            rss[name].append(peak_kb(cmd, fresh(f"{work}/run"), env))
    print(f"\nmedian of {args.repeats} interleaved whole-process runs (peak memory of one more run):")
    fps = {}
    for name, _, n in configs:
        med = statistics.median(seconds[name])
        fps[name] = n / med
        peak = f"peak {max(rss[name]) / 1024:7.1f} MB" if rss[name] else "(in memory)"
        print(f"  {name:28s} {med:7.3f} s  {fps[name]:8.1f} frames/s  {peak}")

    def ratio(a, b, target):
        r = fps[a] / fps[b]
        print(f"  {a} / {b}: {r:5.2f} x  (target >= {target}: {'met' if r >= target else 'MISSED'})")
        return r >= target

    print("\nratios (frames per second, input frames for -s 10 and -s 100):")
    ok = all([ratio("vexlar", "baseline", 1.6), ratio("vexlar", "fabio", 1.5),
              ratio("vexlar -s 10", "baseline", 1.6), ratio("vexlar -s 10", "fabio", 1.5),
              ratio("vexlar cold", "vexlar", 0.93), ratio("vexlar", "ceiling", 0.9)])
    print(f"  (inputs resident before the cold runs: at most {max(resident_before_cold)} bytes)")
    per_sum = 1000 / fps["vexlar -s 100"]
    per_read = 1000 / fps["read only"]
    sum_ok = per_sum <= 1.6 * per_read
    print(f"  vexlar -s 100: {per_sum:.3f} ms per input frame, reading alone {per_read:.3f} ms: "
          f"{per_sum / per_read:.2f} x (target <= 1.6: {'met' if sum_ok else 'MISSED'})")
    per_frame = 1000 / fps["vexlar"]
    version_ms = statistics.median(startup["vexlar -V"])
    single_ms = statistics.median(startup["vexlar -f"])
    start_ok = single_ms <= 3.5 * per_frame
    print(f"\nstart-up (median of {10 * args.repeats} runs): vexlar -V {version_ms:.2f} ms, "
          f"vexlar -f of one 512 x 512 frame {single_ms:.2f} ms = {single_ms / per_frame:.2f} x "
          f"the {per_frame:.3f} ms per frame of a warm series (target <= 3.5: "
          f"{'met' if start_ok else 'MISSED'})")
    if shared:
        print(f"  linked with the shared libraries (as the Debian package): vexlar -V "
              f"{statistics.median(startup['shared -V']):.2f} ms, -f of one frame "
              f"{statistics.median(startup['shared -f']):.2f} ms")
    ok = ok and sum_ok and start_ok

    # Series memory does not grow with the number of frames: 3000 frames made of the
    # same files through links.
    many = fresh(f"{work}/many")
    for n in range(1, 3001):
        os.symlink(f"{raw}/frame_value_{(n - 1) % frames + 1}.bin", f"{many}/frame_value_{n}.bin")
    # The least of three runs: where the heap lies in transparent huge pages moves a
    # peak by up to 2 MB from run to run; a growth with the frames would raise all three.
    def least_peak(last):
        return min(peak_kb([vexlar, "-d", many, "-c", f"1:{last}", "-o", "m"], fresh(f"{work}/m"),
                           env) for _ in range(3))

    m300 = least_peak(frames)
    m3000 = least_peak(3000)
    grow = (m3000 - m300) / 1024
    mem_ok = m3000 / 1024 <= 20 and grow < 1
    print(f"\nseries peak memory (least of 3 runs): {m300 / 1024:.1f} MB for {frames} frames, {m3000 / 1024:.1f} MB for "
          f"3000 (difference {grow:.2f} MB; target <= 20 MB and < 1 MB: "
          f"{'met' if mem_ok else 'MISSED'})")

    # The background step in both designs, in-process: the streamed one must stay
    # within 64 MiB whatever the stack's length.
    probes = {}
    for design in ("streamed", "held"):
        out = subprocess.run([probe, design, raw + "/", "1", str(stack_frames + 1), "3",
                              f"{fresh(work + '/p' + design)}/p"], capture_output=True, text=True,
                             check=True).stdout
        probes[design] = dict(line.split() for line in out.splitlines())
    peak_mb = max(rss[next(n for n, _, _ in configs if n.startswith("vexlar -b"))]) / 1024
    streamed_mb = int(probes["streamed"]["peak_rss_kb"]) / 1024
    bg_ok = streamed_mb <= 64 and probes["streamed"]["regions"] == probes["held"]["regions"]
    print(f"background step over {stack_frames} frames: vexlar -b 3 peak {peak_mb:.1f} MB; "
          f"in-process step {float(probes['streamed']['total_s']):.3f} s and {streamed_mb:.1f} MB "
          f"(held design {float(probes['held']['total_s']):.3f} s and "
          f"{int(probes['held']['peak_rss_kb']) / 1024:.1f} MB), "
          f"{probes['streamed']['regions']} regions in both; target <= 64 MB: "
          f"{'met' if bg_ok else 'MISSED'}")

    shutil.rmtree(work)

    # The region search is linear: its time per voxel stays put from 10 to 200 frames.
    # Rounds of the micro-benchmark, each over every stack length, median per length.
    rounds = {}
    for _ in range(7):
        micro = subprocess.run([f"{build}/bench/vexlar-micro", "--benchmark_filter=BM_RegionSearch",
                                "--benchmark_min_time=0.2", "--benchmark_format=json"],
                               capture_output=True, text=True, check=True)
        for b in json.loads(micro.stdout)["benchmarks"]:
            rounds.setdefault(int(b["name"].split("/")[1]), []).append(b["ns_per_voxel"])
    per_voxel = {n: statistics.median(v) for n, v in rounds.items()}
    spread = max(per_voxel.values()) / min(per_voxel.values()) - 1
    search_ok = spread <= 0.2
    print("region search, ns per voxel (median of 7 rounds): " +
          ", ".join(f"{n} frames {v:.2f}" for n, v in sorted(per_voxel.items())) +
          f" (spread {spread * 100:.0f} %; target within 20 %: {'met' if search_ok else 'MISSED'})")
    sys.exit(0 if ok and mem_ok and bg_ok and search_ok else 1)


if __name__ == "__main__":
    main()
