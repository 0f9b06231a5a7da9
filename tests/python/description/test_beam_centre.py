# SPDX-License-Identifier: BSD-3-Clause
"""The beam centre found from a run's frames, against the truth of simulated
crystals: with and without a beam stop, the beam on and off the chip cross, other
orientations, cells and sums; through vexlar-experiment (no --beam-centre) and
through both readers of the frames (CBF files, the NXmx file). A given centre the
frames contradict is warned of; frames without a pattern give no centre, never a
wrong one.

Run by CTest with VEXLAR, VEXLAR_NXMX and VEXLAR_MAKE_SERIES naming the built
programs and PYTHONPATH holding the package.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from test_experiment import command, convert  # noqa: E402
from vexlar.description import beam_centre, experiment  # noqa: E402
from vexlar.detector import counts, geometry  # noqa: E402

PROG = "vexlar-experiment"
TRUE = ["--distance", "530", "--axis-angle", "20", "--oscillation", "0.25"]
MAX_ERROR_PX = 0.5

# (case, generator options, raw frames, vexlar options). The generator's beam stop
# is a disc of 10 px about the beam with an arm towards +x.
CASES = [
    ("unscattered beam on the detector", [], 30, ()),
    ("beam stop", ["--beam-stop"], 30, ()),
    ("beam on the chip cross", ["--beam", "257.6,259.2"], 30, ()),
    ("beam stop on the chip cross", ["--beam", "258.1,262.7", "--beam-stop"], 30, ()),
    ("far off the middle, another orientation", ["--beam", "150.2,340.6", "--orientation",
                                                  "10,70,-30", "--beam-stop"], 30, ()),
    ("near a corner", ["--beam", "90.6,430.3", "--beam-stop"], 60, ()),
    ("cubic cell, another orientation", ["--cell", "12,12,12,90,90,90", "--orientation",
                                         "80,5,12", "--beam", "300.45,220.55"], 30, ()),
    ("12 frames only", ["--beam", "200.7,300.2", "--orientation", "40,20,-60"], 12, ()),
    ("files of 5 read-outs", ["--beam", "250.2,265.7", "--oscillation", "0.05", "--beam-stop"],
     150, ("-s", "5")),
]


def untrusted_stop(truth) -> list[str]:
    """The user's untrusted circle over a beam stop of the truth's centre."""
    x, y = truth["beam_centre_px"]
    return ["--untrusted", f"circle:{x},{y},11"] if truth["beam_stop"] else []


class FromTheFrames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-beam-centre-")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_simulated_crystals_give_their_true_centre(self):
        """vexlar-experiment without --beam-centre writes the frames' centre, within
        MAX_ERROR_PX of the truth, and its summary line says so."""
        for number, (case, generator, frames, vexlar) in enumerate(CASES):
            with self.subTest(case):
                d, truth = convert(self.scratch.name, f"case{number}", generator,
                                   frames=frames, vexlar_options=vexlar)
                done = command(PROG, "vexlar.log", *TRUE, *untrusted_stop(truth), cwd=d)
                err = done.stderr.decode()
                self.assertEqual(done.returncode, 0, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("px (from the frames: centre of symmetry of ", err)
                written = experiment.load(os.path.join(d, "cbf", "xtal.vexlar.json"))
                x, y = written["detector"]["beam_centre"]
                tx, ty = truth["beam_centre_px"]
                with open(os.path.join(d, "vexlar.log"), "rb") as f:
                    fs = [geometry.expanded_centre(v)
                          for v in experiment.read_log(f.read())["beam_readout"]]
                print(f"{case}: found {x:.3f},{y:.3f}, true {tx},{ty}: "
                      f"{np.hypot(x - tx, y - ty):.3f} px off (FS ! line "
                      f"{np.hypot(fs[0] - tx, fs[1] - ty):.1f} px off)")
                self.assertLessEqual(np.hypot(x - tx, y - ty), MAX_ERROR_PX, err)

    def test_a_beam_stop_hides_the_beam_from_the_brightest_pixel_not_from_the_frames(self):
        """Behind a stop the log's FS ! pixel is a reflection or a long pixel, far
        from the beam; the frames' centre is the beam's, through both readers of the
        frames: the CBF files beside the description and the NXmx file."""
        d, truth = convert(self.scratch.name, "stop", ["--beam-stop", "--beam", "245.7,266.2"],
                           frames=30)
        with open(os.path.join(d, "vexlar.log"), "rb") as f:
            fs = [geometry.expanded_centre(v)
                  for v in experiment.read_log(f.read())["beam_readout"]]
        tx, ty = truth["beam_centre_px"]
        self.assertGreater(np.hypot(fs[0] - tx, fs[1] - ty), 10)
        done = command(PROG, "vexlar.log", *TRUE, *untrusted_stop(truth), cwd=d)
        self.assertEqual(done.returncode, 0, done.stderr)
        description = os.path.join(d, "cbf", "xtal.vexlar.json")
        subprocess.run([os.environ["VEXLAR_NXMX"], "-e", description, "-d", "raw", "-o",
                        "run.nxs"], cwd=d, check=True, capture_output=True)
        from_cbf = beam_centre.find_in_run(description)
        from_nxmx = beam_centre.find_in_run(os.path.join(d, "run.nxs"))
        self.assertEqual(from_cbf, from_nxmx)
        self.assertLessEqual(from_cbf.distance(tx, ty), MAX_ERROR_PX)
        self.assertLess(from_cbf.spread, MAX_ERROR_PX)

        # A long run is read in three runs of consecutive frames, 600 in all: here
        # 1000 frames that repeat the 30 of this one.
        frames, trusted = beam_centre.described_frames(experiment.load(description),
                                                        os.path.dirname(description))
        held = [frames[k] for k in range(len(frames))]
        asked = []

        class Long(beam_centre.RunFrames):
            def __getitem__(self, k):
                asked.append(k)
                return held[k % len(held)]

        long = beam_centre.find_beam_centre(Long(range(1000), None), trusted)
        self.assertLessEqual(long.distance(tx, ty), MAX_ERROR_PX)
        read = sorted(set(asked))
        self.assertEqual(len(read), beam_centre.MOST_FRAMES)
        self.assertEqual(sum(1 for a, b in zip(read, read[1:]) if b != a + 1),
                         beam_centre.BLOCKS - 1)
        self.assertEqual((read[0], read[-1]), (0, 999))


class Warnings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-beam-centre-")
        cls.dir, cls.truth = convert(cls.scratch.name, "stop", ["--beam-stop"], frames=30)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_a_given_centre_the_frames_contradict_is_warned_of(self):
        """One line names the given centre and the frames'; the given one is kept.
        A centre within a few pixels, or one meant (--no-check), passes quietly."""
        tx, ty = self.truth["beam_centre_px"]
        for dx, warned, extra in ((7.5, True, []), (1.0, False, []),
                                  (7.5, False, ["--no-check", "beam-centre"])):
            with self.subTest(off=dx, extra=extra):
                given = f"{tx + dx:g},{ty:g}"
                done = command(PROG, "vexlar.log", *TRUE, "--beam-centre", given, *extra,
                               "-o", "-", cwd=self.dir)
                err = done.stderr.decode()
                self.assertEqual(done.returncode, 0, err)
                lines = err.splitlines()
                self.assertEqual(len(lines), 2 if warned else 1, err)
                if warned:
                    self.assertRegex(lines[0], rf"^{PROG}: warning: --beam-centre {given} is "
                                     r"7\.5 px from the frames' centre of symmetry "
                                     r"240\.\d\d,272\.\d\d \(\d+ Friedel pairs")
                self.assertRegex(lines[-1], rf"beam centre {tx + dx:.2f},{ty:.2f} px \(given; "
                                 r"the frames' 240\.\d\d,272\.\d\d \+- 0\.\d\d px\)")
                self.assertEqual(json.loads(done.stdout)["detector"]["beam_centre"],
                                 [tx + dx, ty])


class NoPattern(unittest.TestCase):
    """Frames without a centre of symmetry give none: the function refuses, and
    vexlar-experiment says so and takes the FS ! line, naming it."""

    def test_frames_without_a_pattern_give_no_centre(self):
        width = height = geometry.expanded_size(512)
        trusted = ~counts.cross_mask(width, height)
        rng = np.random.default_rng(5)
        blank = [rng.poisson(0.6, (height, width)).astype(np.int32) for _ in range(20)]
        cases = [("a blank run", blank, "strong pixels, too few for a pattern"),
                 ("no frame at all", [None] * 5, "the run has no frames"),
                 ("zeros", [np.zeros((height, width), np.int32)] * 3, "0 strong pixels")]
        for case, frames, words in cases:
            with self.subTest(case):
                with self.assertRaises(beam_centre.NoBeamCentre) as refused:
                    beam_centre.find_beam_centre(frames, trusted)
                self.assertIn(words, str(refused.exception))

    def test_drifting_spots_give_no_centre_and_the_fs_line_is_named(self):
        """The sample series' spots drift over the frames, with no Friedel mates."""
        with tempfile.TemporaryDirectory(prefix="vexlar-beam-centre-") as d:
            os.makedirs(os.path.join(d, "raw"))
            os.makedirs(os.path.join(d, "cbf"))
            subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "raw", "1", "30"], cwd=d,
                           check=True, capture_output=True)
            with open(os.path.join(d, "vexlar.log"), "wb") as log:
                subprocess.run([os.environ["VEXLAR"], "-v", "-d", "raw", "-c", "1:30", "-o",
                                "cbf/xtal"], cwd=d, check=True, stdout=log)
            with open(os.path.join(d, "vexlar.log"), "rb") as f:
                fs = [geometry.expanded_centre(v)
                      for v in experiment.read_log(f.read())["beam_readout"]]
            done = command(PROG, "vexlar.log", *TRUE, "-o", "-", cwd=d)
            err = done.stderr.decode()
            self.assertEqual(done.returncode, 0, err)
            warning, wrote = err.splitlines()
            self.assertTrue(warning.startswith(f"{PROG}: warning: no beam centre found in the "
                                               "frames (no centre of symmetry"), err)
            self.assertIn(f"taken from the log's FS ! line, {fs[0]:g},{fs[1]:g}", warning)
            self.assertIn("(the log's FS ! line; the frames show none)", wrote)
            self.assertEqual(json.loads(done.stdout)["detector"]["beam_centre"], fs)


if __name__ == "__main__":
    unittest.main()
