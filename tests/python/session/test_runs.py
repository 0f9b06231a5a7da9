# SPDX-License-Identifier: BSD-3-Clause
"""The runs of a session folder as runs.py sees them: what makes a run folder
unusable (no frames, frames of another root, of mixed sizes, cut short), the gaps
between its frames, the fingerprint that tells a changed run, and when --watch takes
a run as complete. Frames are written by vexlar-make-series, as the microscope's
read-out files; the checks read them as raw files, independently of vexlar.

Run by CTest with VEXLAR_MAKE_SERIES naming the built generator.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from vexlar.session import runs


def frames(folder, first, last, *options):
    subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "--quiet", *options, folder, str(first),
                    str(last)], check=True, capture_output=True)


def text(path, words):
    with open(path, "w", encoding="utf-8") as f:
        f.write(words)


def cut(folder, number, keep=1000):
    path = os.path.join(folder, f"frame_value_{number}.bin")
    with open(path, "r+b") as f:
        f.truncate(keep)


# (name, how the folder is made, the problem's words (None: usable), frame numbers)
CASES = [
    ("good", lambda d: frames(d, 1, 4), None, [1, 2, 3, 4]),
    ("gap", lambda d: (frames(d, 1, 6), os.remove(os.path.join(d, "frame_value_3.bin"))),
     None, [1, 2, 4, 5, 6]),
    ("small", lambda d: frames(d, 5, 7, "-w", "256", "-h", "128"), None, [5, 6, 7]),
    ("empty", lambda d: None, "no frames: the folder holds no frame_value_N.bin", []),
    ("notes", lambda d: text(os.path.join(d, "notes.txt"), ""),
     "no frames: the folder holds no frame_value_N.bin", []),
    ("wrong root", lambda d: frames(d, 1, 3, "-r", "img_"),
     "no frames named frame_value_N.bin, but 3 other .bin files such as img_1.bin", []),
    ("mixed sizes", lambda d: (frames(d, 1, 3), frames(d, 4, 4, "-w", "256", "-h", "256")),
     "frames of mixed sizes: 512 x 512 (frame_value_1.bin and others), 256 x 256 "
     "(frame_value_4.bin)", [1, 2, 3, 4]),
    ("cut", lambda d: (frames(d, 1, 3), cut(d, 2)),
     "1 frames are cut short or empty (frame_value_2.bin)", [1, 2, 3]),
    ("header only", lambda d: (frames(d, 1, 3), cut(d, 3, keep=10)),
     "1 frames are cut short or empty (frame_value_3.bin)", [1, 2, 3]),
    ("leading zeros", lambda d: (frames(d, 1, 2), shutil.copy(
        os.path.join(d, "frame_value_2.bin"), os.path.join(d, "frame_value_02.bin"))),
     "frame number 2 is given by two files", [1, 2, 2]),
]


class Looking(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-runs-")
        cls.session = cls.scratch.name
        for name, make, _, _ in CASES:
            os.makedirs(os.path.join(cls.session, name))
            make(os.path.join(cls.session, name))
        os.makedirs(os.path.join(cls.session, ".hidden"))
        text(os.path.join(cls.session, "loose.bin"), "")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_every_sub_folder_but_hidden_ones_is_a_run(self):
        self.assertEqual(runs.discover(self.session), sorted(name for name, *_ in CASES))

    def test_a_run_folder_is_usable_or_says_why_not(self):
        for name, _, problem, numbers in CASES:
            with self.subTest(run=name):
                run = runs.look(self.session, name)
                self.assertEqual(run.numbers, numbers)
                if problem is None:
                    self.assertIsNone(run.problem)
                else:
                    self.assertIsNotNone(run.problem)
                    self.assertTrue(run.problem.startswith(problem), run.problem)

    def test_the_gaps_between_first_and_last_are_missing_frames(self):
        run = runs.look(self.session, "gap")
        self.assertEqual((run.first, run.last, run.missing), (1, 6, [3]))
        self.assertEqual(runs.look(self.session, "small").readout, (256, 128))


class Fingerprints(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vexlar-fingerprint-")
        self.addCleanup(self.scratch.cleanup)
        self.run = os.path.join(self.scratch.name, "x1")
        frames(self.run, 1, 5)

    def fingerprint(self):
        return runs.fingerprint(runs.look(self.scratch.name, "x1"))

    def test_any_change_of_the_inputs_changes_the_fingerprint(self):
        first = os.path.join(self.run, "frame_value_1.bin")
        middle = os.path.join(self.run, "frame_value_3.bin")

        def rewrite_first_same_time():
            info = os.stat(first)
            with open(first, "r+b") as f:
                f.seek(100)
                f.write(b"\x01\x02")
            os.utime(first, ns=(info.st_atime_ns, info.st_mtime_ns))

        changes = [
            ("a frame added", lambda: frames(self.run, 6, 6)),
            ("a frame touched", lambda: os.utime(middle, ns=(1, 10**18))),
            ("a frame removed", lambda: os.remove(middle)),
            ("the first frame rewritten, its time kept", rewrite_first_same_time),
            ("a run file", lambda: text(os.path.join(self.run, "vexlar-run.json"), '{"start": 5}')),
            ("the run file changed", lambda: text(os.path.join(self.run, "vexlar-run.json"),
                                                  '{"start": 6}')),
        ]
        seen = {self.fingerprint()}
        for what, change in changes:
            with self.subTest(change=what):
                change()
                now = self.fingerprint()
                self.assertNotIn(now, seen)
                seen.add(now)

    def test_the_fingerprint_is_the_same_in_every_process(self):
        script = ("import sys; from vexlar.session import runs; "
                  "print(runs.fingerprint(runs.look(sys.argv[1], 'x1')))")
        seen = {subprocess.run([sys.executable, "-c", script, self.scratch.name],
                               env=dict(os.environ, PYTHONHASHSEED=str(seed)), check=True,
                               capture_output=True, text=True).stdout.strip()
                for seed in (1, 2, 3)}
        self.assertEqual(seen, {self.fingerprint()})

    def test_other_files_and_looking_again_change_nothing(self):
        before = self.fingerprint()
        text(os.path.join(self.run, "notes.txt"), "crystal 1")
        self.assertEqual(self.fingerprint(), before)


class Complete(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vexlar-complete-")
        self.addCleanup(self.scratch.cleanup)
        self.session = self.scratch.name
        frames(os.path.join(self.session, "x1"), 1, 4)

    def complete(self, expected=None, quiet=60.0, later=0.0):
        run = runs.look(self.session, "x1")
        return runs.complete(run, expected=expected, quiet_seconds=quiet,
                             now=time.time() + later)

    def test_a_run_is_complete_by_its_marker_its_count_or_quiet(self):
        cases = [
            ("growing", {}, None),
            ("its count not reached", {"expected": 5}, None),
            ("its count", {"expected": 4}, "its 4 frames are there"),
            ("quiet", {"later": 61.0}, "no frame came for 60 s"),
        ]
        for what, options, why in cases:
            with self.subTest(what):
                self.assertEqual(self.complete(**options), why)
        text(os.path.join(self.session, "x1", runs.MARKER), "")
        self.assertEqual(self.complete(), f"its marker {runs.MARKER} is there")

    def test_a_frame_still_being_copied_holds_the_count_back(self):
        cut(os.path.join(self.session, "x1"), 4)
        self.assertIsNone(self.complete(expected=4))
        self.assertEqual(self.complete(expected=4, later=61.0), "no frame came for 60 s")


if __name__ == "__main__":
    unittest.main()
