# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-session's road on a small session of three simulated crystals (30 frames of
1 degree each, beam centres a few pixels apart, each run's start angle in its
vexlar-run.json, one that lost two frames): the state that lasts and the watch.

The session is processed once (Road, the CTest fixture session_small_road, into
$VEXLAR_SESSION_SMALL_ROAD) and the other tests work on copies of it (the session to the
truth, many crystals of which some do not belong, is the merge's road, test_merge.py):
- a second run of the same command redoes nothing: the database's records and every
  file's modification time stay as they were;
- a crystal added and a run whose frame was written again are processed alone, and
  the merge is done again with them;
- a session killed (SIGKILL, the driver alone, its jobs left running) at a random
  moment leaves nothing half-written and resumes to the same merged data;
- --watch on a session whose frames are copied in over time (each frame written in
  two halves) processes each run once, only when complete (its expected frame count,
  its marker file, the quiet time), and ends with the same merged data on SIGINT;
- SIGINT and SIGTERM stop a session cleanly: its jobs ended, their runs left to be
  done again;
- --nxmx: each run converted into one NXmx file gives the CBF road's intensities;
- bad input: run folders with no frames, mixed sizes or another root, and a run file
  breaking its rules, are recorded as failed with the reason, and the rest of the
  session is merged.
The merged data are read back from merged.mtz with iotbx (cctbx), the runs' records
with sqlite3.

Run by CTest with VEXLAR and VEXLAR_MAKE_SERIES naming the built programs and
PYTHONPATH holding the package; each session uses 2 jobs of 2 processors.
"""

from __future__ import annotations

import json
import math
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROAD = os.environ.get("VEXLAR_SESSION_SMALL_ROAD")
FRAMES = 30
# name: (orientation, beam centre, start angle, frames lost)
CRYSTALS = {
    "x1": ((23, -41, 67), (240.3, 272.8), 0.0, ()),
    "x2": ((50, -20, 70), (242.1, 271.0), 10.0, ()),
    "x3": ((-35, 60, 10), (239.0, 274.2), -20.0, (10, 11)),
}
ADDED = {"x4": ((80, 15, -40), (241.2, 273.9), 5.0, ())}
# The generator's cell: edges in A, the monoclinic angle in degrees.
CELL = (9.8, 14.6, 19.2, 103.4)
PROFILE = ["--wavelength", "0.02508", "--distance", "530", "--axis", "0.9396926,0.3420201,0",
           "--oscillation", "1"]
# Two jobs of two processors, or as much of that as the machine holds (vexlar-session
# refuses to over-commit it).
_PROCESSORS = len(os.sched_getaffinity(0))
RUN = ["--jobs", str(max(1, min(2, _PROCESSORS // min(2, _PROCESSORS)))),
       "--nproc", str(min(2, _PROCESSORS))]


def make_crystal(session: str, name: str, crystal, frames_folder: str | None = None) -> None:
    """The raw frames of crystal `name` into SESSION/NAME (or `frames_folder`), those it
    lost removed, and its vexlar-run.json with its start angle."""
    orientation, beam, start, lost = crystal
    folder = frames_folder or os.path.join(session, name)
    subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "--quiet", "--crystal", "--oscillation",
                    "1", "--orientation", ",".join(map(str, orientation)),
                    "--beam", ",".join(map(str, beam)), "--start", str(start), folder, "1",
                    str(FRAMES)], check=True, capture_output=True)
    for n in lost:
        os.remove(os.path.join(folder, f"frame_value_{n}.bin"))
    run_file(folder, {"start": start})


def run_file(folder: str, values: dict) -> None:
    with open(os.path.join(folder, "vexlar-run.json"), "w") as f:
        json.dump(values, f)


def session_argv(folder: str, *extra: str) -> list[str]:
    """vexlar-session run on FOLDER/S into FOLDER/OUT with the road's profile."""
    return [sys.executable, "-m", "vexlar.session.command", "run", os.path.join(folder, "S"),
            "--profile", os.path.join(folder, "instrument.json"), "-o",
            os.path.join(folder, "OUT"), *RUN, *extra]


def session(folder: str, *extra: str) -> subprocess.CompletedProcess:
    return subprocess.run(session_argv(folder, *extra), capture_output=True, text=True)


def records(out: str) -> dict:
    """Every run's row of the database, by name, as sqlite3 reads it."""
    with sqlite3.connect(os.path.join(out, "session.sqlite")) as db:
        db.row_factory = sqlite3.Row
        return {row["name"]: dict(row) for row in db.execute("SELECT * FROM runs")}


def merges(out: str) -> list[dict]:
    with sqlite3.connect(os.path.join(out, "session.sqlite")) as db:
        db.row_factory = sqlite3.Row
        return [dict(row) for row in db.execute("SELECT * FROM merges ORDER BY id")]


def events(out: str, what: str) -> list[str]:
    with sqlite3.connect(os.path.join(out, "session.sqlite")) as db:
        return [r[0] for r in db.execute("SELECT run FROM events WHERE what=? ORDER BY id",
                                         (what,))]


def merged(out: str) -> dict:
    """IMEAN of OUT/merged.mtz by Miller index."""
    import iotbx.mtz

    arrays = iotbx.mtz.object(os.path.join(out, "merged.mtz")).as_miller_arrays()
    (mean,) = [a for a in arrays if a.info().labels[0] == "IMEAN"]
    return dict(zip(mean.indices(), mean.data()))


def modification_times(out: str) -> dict:
    """Every file of OUT (links not followed) but the database, with its mtime."""
    times = {}
    for folder, _, files in os.walk(out):
        for name in files:
            path = os.path.join(folder, name)
            if not name.startswith("session.sqlite") and not name.startswith(".session.lock"):
                times[os.path.relpath(path, out)] = os.lstat(path).st_mtime_ns
    return times


def living(group: int) -> list[int]:
    """The processes of process group `group` that are not zombies (a killed job's
    children wait as zombies until whoever adopted them reaps them), read from /proc."""
    alive = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            alive.append(int(entry))
    return alive


def copy_road(target: str, with_out: bool = True) -> None:
    """The road's session folder, profile (and OUT) copied into `target`, times kept."""
    shutil.copytree(os.path.join(ROAD, "S"), os.path.join(target, "S"), symlinks=True)
    shutil.copy2(os.path.join(ROAD, "instrument.json"), target)
    if with_out:
        shutil.copytree(os.path.join(ROAD, "OUT"), os.path.join(target, "OUT"), symlinks=True)


@unittest.skipUnless(ROAD, "VEXLAR_SESSION_SMALL_ROAD names the road's folder")
class Road(unittest.TestCase):
    """The fixture: the session made and processed once into $VEXLAR_SESSION_SMALL_ROAD."""

    def test_a_session_from_raw_folders_to_merged_data(self):
        shutil.rmtree(ROAD, ignore_errors=True)
        os.makedirs(os.path.join(ROAD, "S"))
        for name, crystal in CRYSTALS.items():
            make_crystal(os.path.join(ROAD, "S"), name, crystal)
        made = subprocess.run([sys.executable, "-m", "vexlar.session.command", "profile",
                               *PROFILE, "-o", os.path.join(ROAD, "instrument.json")],
                              capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        start = time.monotonic()
        done = session(ROAD)
        print(done.stderr)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(ROAD, "wall_seconds"), "w") as f:
            f.write(f"{time.monotonic() - start:.1f}\n")
        out = os.path.join(ROAD, "OUT")
        rows = records(out)
        self.assertEqual({name: row["status"] for name, row in rows.items()},
                         dict.fromkeys(CRYSTALS, "done"))
        for name in CRYSTALS:
            run = os.path.join(out, "runs", name)
            for part in ("cbf/" + name + ".vexlar.json", "cbf/" + name + "_30.cbf",
                         "look/run.png", "look/frames.png", "XDS.INP", "dials/integrated.expt",
                         "dials/integrated.refl", "outcome.json", "vexlar.log"):
                self.assertTrue(os.path.isfile(os.path.join(run, part)), f"{name}/{part}")
        self.assertEqual(merges(out)[-1]["status"], "done")
        self.assertGreater(len(merged(out)), 100)
        # Standard output holds the merge's xia2.multiplex line alone.
        line, = done.stdout.splitlines()
        self.assertTrue(line.startswith("xia2.multiplex "), line)
        for name in CRYSTALS:
            self.assertIn(os.path.join(out, "runs", name, "dials", "integrated.expt"), line)
        with open(os.path.join(out, "report.md")) as f:
            report = f.read()
        for name, crystal in CRYSTALS.items():
            self.assertIn(f"| {name} | {FRAMES - len(crystal[3])} | 30.0 deg |", report)
            # The cell of each run, the one that lost frames too (its sweeps refined
            # as one crystal), in the setting DIALS's P 1 indexing gives.
            with open(os.path.join(out, "runs", name, "outcome.json")) as f:
                figures = json.load(f)["figures"]
            a, b, c, alpha, beta, gamma = figures["cell"]
            # Each run's own beam centre, found from its frames: the crystals' lie a
            # few pixels apart.
            self.assertLess(math.dist(figures["beam_centre"], crystal[1]), 0.5, name)
            self.assertTrue(figures["beam_centre_how"].startswith("from the frames: "),
                            figures["beam_centre_how"])
            for got, true in zip((a, b, c), CELL):
                self.assertAlmostEqual(got / true, 1.0, delta=0.005, msg=name)
            self.assertAlmostEqual(min(beta, 180 - beta), 180 - CELL[3], delta=0.3, msg=name)
            for right in (alpha, gamma):
                self.assertAlmostEqual(right, 90.0, delta=0.3, msg=name)


@unittest.skipUnless(ROAD, "VEXLAR_SESSION_SMALL_ROAD names the road's folder")
class Resume(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vexlar-session-resume-")
        self.addCleanup(self.scratch.cleanup)
        self.dir = self.scratch.name
        self.out = os.path.join(self.dir, "OUT")

    def test_a_second_run_redoes_nothing(self):
        copy_road(self.dir)
        before, times = records(self.out), modification_times(self.out)
        merged_before = merges(self.out)
        done = session(self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("processing", done.stderr)
        self.assertEqual(records(self.out), before)
        self.assertEqual(merges(self.out), merged_before)
        self.assertEqual(modification_times(self.out), times)

    def test_an_added_crystal_and_a_changed_run_are_processed_alone(self):
        copy_road(self.dir)
        before, times = records(self.out), modification_times(self.out)
        queued = events(self.out, "queued")
        for name, crystal in ADDED.items():
            make_crystal(os.path.join(self.dir, "S"), name, crystal)
        # x2's frame 5 written again, as a microscope's software may rewrite a frame.
        frame = os.path.join(self.dir, "S", "x2", "frame_value_5.bin")
        with open(frame, "rb") as f:
            data = f.read()
        with open(frame, "wb") as f:
            f.write(data)
        done = session(self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        after = records(self.out)
        for name in ("x1", "x3"):
            self.assertEqual(after[name], before[name], name)
        self.assertEqual((after["x2"]["status"], after["x2"]["attempts"]), ("done", 2))
        self.assertEqual(after["x4"]["status"], "done")
        self.assertEqual(sorted(events(self.out, "queued")[len(queued):]), ["x2", "x4"])
        now = modification_times(self.out)
        for path, mtime in times.items():
            if path.startswith(os.path.join("runs", "x1")) or \
                    path.startswith(os.path.join("runs", "x3")):
                self.assertEqual(now.get(path), mtime, path)
        last = merges(self.out)[-1]
        self.assertEqual(last["status"], "done")
        self.assertEqual(sorted(json.loads(last["outcome"])["chosen"]), ["x1", "x2", "x3", "x4"])

    def test_a_session_killed_at_a_random_moment_resumes_to_the_same_merged_data(self):
        copy_road(self.dir, with_out=False)
        with open(os.path.join(ROAD, "wall_seconds")) as f:
            wall = float(f.read())
        moment = random.Random().uniform(2.0, 0.9 * wall)
        print(f"killed after {moment:.1f} s of the road's {wall:.1f} s")
        driver = subprocess.Popen(session_argv(self.dir), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            driver.wait(moment)
        except subprocess.TimeoutExpired:
            driver.send_signal(signal.SIGKILL)
            driver.wait()
        # Nothing half-written: an outcome is whole JSON, a step's folder is there whole.
        for name in CRYSTALS:
            run = os.path.join(self.out, "runs", name)
            if os.path.exists(os.path.join(run, "outcome.json")):
                with open(os.path.join(run, "outcome.json")) as f:
                    json.load(f)
            if os.path.isdir(os.path.join(run, "dials")):
                self.assertTrue(os.path.isfile(os.path.join(run, "dials", "integrated.refl")))
            if os.path.isdir(os.path.join(run, "cbf")):
                self.assertTrue(os.path.isfile(os.path.join(run, "cbf", name + ".vexlar.json")))
        resumed = session(self.dir)
        self.assertEqual(resumed.returncode, 0, resumed.stderr)
        self.assertEqual({n: r["status"] for n, r in records(self.out).items()},
                         dict.fromkeys(CRYSTALS, "done"))
        self.assertEqual(merged(self.out), merged(os.path.join(ROAD, "OUT")))


class Copier(threading.Thread):
    """Writes the road's crystals into a session folder as a microscope would: one
    run after another, each frame in two halves with a pause between, a frame every
    `gap` seconds; records when each run's last frame was whole."""

    def __init__(self, session: str, ends: dict, gap: float = 0.05):
        super().__init__(daemon=True)
        self.session, self.ends, self.gap = session, ends, gap
        self.finished: dict[str, float] = {}

    def run(self):
        for name, end in self.ends.items():
            source = os.path.join(ROAD, "S", name)
            target = os.path.join(self.session, name)
            os.makedirs(target)
            values = {"start": CRYSTALS[name][2]}
            if end == "count":
                values["frames"] = FRAMES
            run_file(target, values)
            for n in range(1, FRAMES + 1):
                if n in CRYSTALS[name][3]:
                    continue
                with open(os.path.join(source, f"frame_value_{n}.bin"), "rb") as f:
                    data = f.read()
                with open(os.path.join(target, f"frame_value_{n}.bin"), "wb") as f:
                    f.write(data[: len(data) // 2])
                    f.flush()
                    time.sleep(self.gap)
                    f.write(data[len(data) // 2:])
            self.finished[name] = time.time()
            if end == "marker":
                open(os.path.join(target, "vexlar-run.done"), "w").close()
            time.sleep(1.0)


@unittest.skipUnless(ROAD, "VEXLAR_SESSION_SMALL_ROAD names the road's folder")
class Watch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vexlar-session-watch-")
        self.addCleanup(self.scratch.cleanup)
        self.dir = self.scratch.name
        self.out = os.path.join(self.dir, "OUT")
        os.makedirs(os.path.join(self.dir, "S"))
        shutil.copy2(os.path.join(ROAD, "instrument.json"), self.dir)

    def start(self, *extra):
        driver = subprocess.Popen(session_argv(self.dir, *extra), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: driver.poll() is None and driver.kill())
        return driver

    def test_runs_copied_in_over_time_are_each_processed_once_when_complete(self):
        copier = Copier(os.path.join(self.dir, "S"), {"x1": "count", "x2": "marker",
                                                       "x3": "quiet"})
        driver = self.start("--watch", "--poll", "0.5", "--quiet-time", "8")
        copier.start()
        deadline = time.monotonic() + 800
        while time.monotonic() < deadline:
            time.sleep(2)
            done = [m for m in (merges(self.out) if os.path.exists(
                os.path.join(self.out, "session.sqlite")) else []) if m["status"] == "done"]
            if done and len(json.loads(done[-1]["outcome"])["chosen"]) == len(CRYSTALS):
                break
        driver.send_signal(signal.SIGINT)
        _, stderr = driver.communicate(timeout=60)
        self.assertEqual(driver.returncode, 0, stderr)
        self.assertEqual(sorted(events(self.out, "queued")), sorted(CRYSTALS))
        rows = records(self.out)
        for name in CRYSTALS:
            with self.subTest(run=name):
                with open(os.path.join(self.out, "runs", name, "spec.json")) as f:
                    spec = json.load(f)
                self.assertEqual(spec["numbers"], [n for n in range(1, FRAMES + 1)
                                                   if n not in CRYSTALS[name][3]])
                self.assertGreaterEqual(rows[name]["started"], copier.finished[name])
                self.assertEqual(rows[name]["status"], "done")
        self.assertEqual(merged(self.out), merged(os.path.join(ROAD, "OUT")))

    def test_a_signal_stops_the_session_cleanly(self):
        for signal_, extra, status in ((signal.SIGTERM, ["--watch"], 0),
                                       (signal.SIGINT, [], 128 + signal.SIGINT)):
            with self.subTest(signal=signal_.name):
                shutil.rmtree(self.out, ignore_errors=True)
                shutil.rmtree(os.path.join(self.dir, "S"), ignore_errors=True)
                shutil.copytree(os.path.join(ROAD, "S", "x1"), os.path.join(self.dir, "S", "x1"))
                driver = self.start(*extra, "--quiet-time", "0.1", "--poll", "0.2")
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline and not os.path.exists(
                        os.path.join(self.out, "runs", "x1", ".dials")):
                    time.sleep(0.2)
                job = int(records(self.out)["x1"]["job_id"])
                driver.send_signal(signal_)
                _, stderr = driver.communicate(timeout=60)
                self.assertEqual(driver.returncode, status, stderr)
                self.assertIn(f"{signal_.name}: stopping", stderr)
                # SIGKILL is delivered at once; the killed take a moment to be gone.
                deadline = time.monotonic() + 5
                while living(job) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(living(job), [])
                self.assertEqual(records(self.out)["x1"]["status"], "waiting")
                self.assertEqual(events(self.out, "interrupted"), ["x1"])
                self.assertFalse(os.path.exists(os.path.join(self.out, "runs", "x1",
                                                             "outcome.json")))


def integrated(out: str, name: str) -> dict:
    """Profile-fitted intensities of run `name`'s integrated.refl by Miller index."""
    from dials.array_family import flex

    table = flex.reflection_table.from_file(os.path.join(out, "runs", name, "dials",
                                                         "integrated.refl"))
    table = table.select(table.get_flags(table.flags.integrated_prf))
    return dict(zip(table["miller_index"], table["intensity.prf.value"]))


@unittest.skipUnless(ROAD, "VEXLAR_SESSION_SMALL_ROAD names the road's folder")
class Nxmx(unittest.TestCase):
    def test_nxmx_runs_give_the_intensities_of_the_cbf_runs(self):
        import numpy as np

        scratch = tempfile.TemporaryDirectory(prefix="vexlar-session-nxmx-")
        self.addCleanup(scratch.cleanup)
        d = scratch.name
        for name in ("x1", "x2"):
            shutil.copytree(os.path.join(ROAD, "S", name), os.path.join(d, "S", name))
        shutil.copy2(os.path.join(ROAD, "instrument.json"), d)
        done = session(d, "--nxmx")
        self.assertEqual(done.returncode, 0, done.stderr)
        out = os.path.join(d, "OUT")
        for name in ("x1", "x2"):
            with self.subTest(run=name):
                files = os.listdir(os.path.join(out, "runs", name, "nxmx"))
                self.assertIn(f"{name}_master.h5", files)
                self.assertFalse(os.path.exists(os.path.join(out, "runs", name, "cbf")))
                nxmx, cbf = integrated(out, name), integrated(os.path.join(ROAD, "OUT"), name)
                both = sorted(set(nxmx) & set(cbf))
                self.assertGreaterEqual(len(both), 0.95 * len(cbf))
                r = np.corrcoef([nxmx[h] for h in both], [cbf[h] for h in both])[0, 1]
                print(f"{name}: {len(both)} of {len(cbf)} reflections in both, r {r:.5f}")
                self.assertGreaterEqual(r, 0.999)


@unittest.skipUnless(ROAD, "VEXLAR_SESSION_SMALL_ROAD names the road's folder")
class BadInput(unittest.TestCase):
    def test_bad_run_folders_are_recorded_failed_and_the_rest_goes_on(self):
        scratch = tempfile.TemporaryDirectory(prefix="vexlar-session-bad-")
        self.addCleanup(scratch.cleanup)
        d = scratch.name
        copy_road(d)
        series = os.environ["VEXLAR_MAKE_SERIES"]
        s = os.path.join(d, "S")
        os.makedirs(os.path.join(s, "empty"))
        subprocess.run([series, "--quiet", "-r", "img_", os.path.join(s, "wrong root"), "1", "3"],
                       check=True)
        subprocess.run([series, "--quiet", os.path.join(s, "mixed"), "1", "3"], check=True)
        subprocess.run([series, "--quiet", "-w", "256", "-h", "256", os.path.join(s, "mixed"),
                        "4", "4"], check=True)
        run_file(os.path.join(s, "x2"), {"start": "ten"})
        done = session(d)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = os.path.join(d, "OUT")
        rows = records(out)
        wanted = {
            "empty": ("frames", "no frames: the folder holds no frame_value_N.bin"),
            "wrong root": ("frames", "no frames named frame_value_N.bin, but 3 other .bin files "
                                     "such as img_1.bin"),
            "mixed": ("frames", "frames of mixed sizes: 512 x 512 (frame_value_1.bin and "
                                "others), 256 x 256 (frame_value_4.bin)"),
            "x2": ("run file", f"{os.path.join(s, 'x2', 'vexlar-run.json')}: start: expected a "
                               "number in -3600..3600"),
        }
        for name, (step, reason) in wanted.items():
            with self.subTest(run=name):
                self.assertEqual((rows[name]["status"], rows[name]["step"]), ("failed", step))
                self.assertTrue(rows[name]["reason"].startswith(reason), rows[name]["reason"])
                self.assertIn(f"run {name}: failed at {step}: {reason}", done.stderr)
        last = merges(out)[-1]
        self.assertEqual(last["status"], "done")
        outcome = json.loads(last["outcome"])
        self.assertEqual(sorted(outcome["chosen"]), ["x1", "x3"])
        with open(os.path.join(out, "report.md")) as f:
            report = f.read()
        for name, (step, reason) in wanted.items():
            self.assertIn(f"| {name} |", report)
            self.assertIn(f"out: failed at {step}: {reason}", report)


if __name__ == "__main__":
    unittest.main()
