# SPDX-License-Identifier: BSD-3-Clause
"""Every reader that has a run's frames, from one table: the format class (through
dxtbx), vexlar-look and vexlar-xds-inp, on one description and its files.

- A stale description: the raw frames converted anew with -X 1 beside a description
  that says -X 3 (the issue's case: DIALS and vexlar-look read 1793 counts for 5380).
  Each reader names both values; the class and vexlar-look warn and read the counts
  the files hold, vexlar-xds-inp refuses (its OVERLOAD would be the description's).
- A frame left out: one frame four times brighter than the rest (it stops
  dials.find_spots), named by vexlar-look in the form --exclude takes, then left out
  by the description (vexlar-experiment --exclude): every reader leaves it out as a
  missing frame, and every other frame keeps its true angle; dials.find_spots, which
  the frame stopped, runs (Debian's DIALS, nproc=4).

Run by CTest with VEXLAR and VEXLAR_MAKE_SERIES naming the built programs and
PYTHONPATH holding the package and its metadata.
"""

from __future__ import annotations

import json
import logging
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from test_experiment import command, convert, truth_options

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "look"))
from test_look import edit_raw  # noqa: E402
from vexlar.detector import counts
from vexlar.description import experiment

from dxtbx.model.experiment_list import ExperimentListFactory


class Warnings(logging.Handler):
    """The warnings the format class logs."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def through_the_class(files):
    """(counts of the first file as the class reads them, the warnings it logged)."""
    caught = Warnings()
    logger = logging.getLogger("dxtbx.format.vexlar")
    logger.addHandler(caught)
    try:
        (e,) = ExperimentListFactory.from_filenames(files)
        values = e.imageset.get_raw_data(0)[0].as_numpy_array()
    finally:
        logger.removeHandler(caught)
    return values, caught.messages


def through_look(description, out):
    """(frames.json's records, vexlar-look's finished process)."""
    done = subprocess.run([sys.executable, "-m", "vexlar.look.command", description, "-o", out,
                           "--json"], capture_output=True, text=True)
    records = None
    if done.returncode == 0:
        with open(os.path.join(out, "frames.json")) as f:
            records = {r["number"]: r for r in json.load(f)["frames"]}
    return records, done


class StaleDescription(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-readers-")
        cls.dir, truth = convert(cls.scratch.name, "stale", frames=4)
        done = command("vexlar-experiment", "vexlar.log", *truth_options(truth), cwd=cls.dir)
        assert done.returncode == 0, done.stderr
        # The same raw frames converted anew with -X 1; the description stays.
        with open(os.path.join(cls.dir, "again.log"), "wb") as log:
            subprocess.run([os.environ["VEXLAR"], "-v", "-X", "1", "-d", "raw", "-c", "1:4", "-o",
                            "cbf/xtal"], cwd=cls.dir, check=True, stdout=log)
        cls.description = os.path.join(cls.dir, "cbf", "xtal.vexlar.json")
        cls.files = sorted(os.path.join(cls.dir, "cbf", n)
                           for n in os.listdir(os.path.join(cls.dir, "cbf")) if n.endswith(".cbf"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_every_reader_names_both_divisors(self):
        import fabio

        stored = np.asarray(fabio.open(self.files[0]).data)
        self.assertEqual(counts.determined_divisor(stored), 1)
        trusted = ~counts.cross_mask(stored.shape[1], stored.shape[0])
        truth_total = int(stored[trusted].sum())
        values, warnings = through_the_class(self.files)
        records, looked = through_look(self.description, os.path.join(self.dir, "look"))
        xds = command("vexlar-xds-inp", "--experiment", self.description, cwd=self.dir)
        # vexlar-look's summary line of what it wrote follows its warning.
        look_said = [line for line in looked.stderr.splitlines()
                     if not line.startswith("vexlar-look: wrote ")]
        said = {"format class": "\n".join(warnings), "vexlar-look": "\n".join(look_said),
                "vexlar-xds-inp": xds.stderr.decode()}
        for reader, words in said.items():
            with self.subTest(reader):
                self.assertEqual(len(words.splitlines()), 1, words)
                self.assertIn("written with -X 1 (the greatest common divisor of its ordinary "
                              "pixels), not with the divisor 3 of frames.divisor", words)
                self.assertIn(experiment.STALE_ADVICE, words)
        # The class and vexlar-look warn and read the counts the files hold, not a third.
        np.testing.assert_array_equal(values, stored)
        self.assertEqual(looked.returncode, 0, looked.stderr)
        self.assertTrue(looked.stderr.startswith("vexlar-look: warning: "), looked.stderr)
        self.assertEqual(records[1]["total_counts"], truth_total)
        # vexlar-xds-inp refuses: its OVERLOAD would be 3 x the files'.
        self.assertEqual(xds.returncode, 1, xds.stderr)
        self.assertEqual(xds.stdout, b"")


BRIGHT = 6
FRAMES = 12


class ExcludedFrame(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-readers-")
        cls.dir, cls.truth = convert(cls.scratch.name, "bright", frames=FRAMES)
        # Four times the counts and one more: counts with no common factor, as a
        # detector's are (a frame whose counts all share one would show another -X).
        edit_raw(os.path.join(cls.dir, "raw", f"frame_value_{BRIGHT}.bin"),
                 lambda values: np.minimum(values.astype(np.int64) * 4 + (values > 0), 11809))
        with open(os.path.join(cls.dir, "vexlar.log"), "wb") as log:
            subprocess.run([os.environ["VEXLAR"], "-v", "-d", "raw", "-c", f"1:{FRAMES}", "-o",
                            "cbf/xtal"], cwd=cls.dir, check=True, stdout=log)
        cls.description = os.path.join(cls.dir, "cbf", "xtal.vexlar.json")
        cls.files = [os.path.join(cls.dir, "cbf", f"xtal_{n:02d}.cbf")
                     for n in range(1, FRAMES + 1)]

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def angle(self, number):
        start, width = self.truth["oscillation"]
        return start + (number - 1) * width

    def find_spots(self, name):
        """dials.import of the run's files, then dials.find_spots, in DIR/NAME."""
        work = os.path.join(self.dir, name)
        os.makedirs(work)
        imported = subprocess.run(["dials.import", *self.files], cwd=work, capture_output=True,
                                  text=True)
        self.assertEqual(imported.returncode, 0, imported.stdout + imported.stderr)
        return subprocess.run(["dials.find_spots", "imported.expt", "nproc=4"], cwd=work,
                              capture_output=True, text=True)

    def test_a_frame_left_out_by_every_reader_keeps_the_others_angles(self):
        described = command("vexlar-experiment", "vexlar.log", *truth_options(self.truth),
                            cwd=self.dir)
        self.assertEqual(described.returncode, 0, described.stderr)
        # The control: the bright frame stops dials.find_spots.
        stopped = self.find_spots("spots-all")
        self.assertNotEqual(stopped.returncode, 0)
        self.assertIn("is greater than the", stopped.stdout + stopped.stderr)
        # vexlar-look names the bright frame in the form --exclude takes.
        _, looked = through_look(self.description, os.path.join(self.dir, "before"))
        self.assertEqual(looked.returncode, 0, looked.stderr)
        self.assertIn(f"1 stands out ({BRIGHT} ", looked.stderr)
        self.assertIn(f"; vexlar-experiment --exclude {BRIGHT} leaves them out of every reader",
                      looked.stderr)
        described = command("vexlar-experiment", "vexlar.log", *truth_options(self.truth),
                            "--exclude", str(BRIGHT), cwd=self.dir)
        self.assertEqual(described.returncode, 0, described.stderr)
        self.assertIn(f"missing none, excluded {BRIGHT}\n", described.stderr.decode())
        self.assertEqual(experiment.load(self.description)["frames"]["excluded"], [BRIGHT])
        # The format class: the file handed back unread, the sweep split at it.
        unhandled = []
        experiments = ExperimentListFactory.from_filenames(self.files, unhandled=unhandled)
        self.assertEqual(unhandled, [self.files[BRIGHT - 1]])
        ranges = [e.scan.get_image_range() for e in experiments]
        self.assertEqual(ranges, [(1, BRIGHT - 1), (BRIGHT + 1, FRAMES)])
        for e in experiments:
            for image in e.scan.get_image_range():
                self.assertAlmostEqual(e.scan.get_angle_from_image_index(image),
                                       self.angle(image), places=9)
        found = self.find_spots("spots-left-out")
        self.assertEqual(found.returncode, 0, found.stdout + found.stderr)
        # A template names every file of its range: refused, with the way out.
        templated = subprocess.run(["dials.import", "template=cbf/xtal_##.cbf"], cwd=self.dir,
                                   capture_output=True, text=True)
        self.assertEqual(templated.returncode, 1, templated.stdout + templated.stderr)
        self.assertIn("xtal_06.cbf: the experiment description cbf/xtal.vexlar.json leaves it "
                      "out (frames.excluded); import the files by name",
                      templated.stdout + templated.stderr)
        # vexlar-xds-inp: an EXCLUDE_DATA_RANGE.
        xds = command("vexlar-xds-inp", "--experiment", self.description, cwd=self.dir)
        self.assertEqual(xds.returncode, 0, xds.stderr)
        self.assertIn(f"EXCLUDE_DATA_RANGE= {BRIGHT} {BRIGHT}  ! left out by the description\n",
                      xds.stdout.decode())
        # vexlar-nxmx: the frame never written, listed as missing; the others' angles.
        nxs = os.path.join(self.dir, "xtal_master.h5")
        subprocess.run([os.environ["VEXLAR_NXMX"], "-e", self.description, "-d", "raw", "-o",
                        nxs], cwd=self.dir, check=True, capture_output=True)
        import h5py

        with h5py.File(nxs, "r") as f:
            self.assertEqual(list(f["/entry/conversion/missing_frames"][()]), [BRIGHT])
            self.assertTrue(np.all(f["/entry/data/data"][BRIGHT - 1] == -1))
            omega = f["/entry/sample/transformations/omega"][()]
        np.testing.assert_allclose(omega, [self.angle(n) for n in range(1, FRAMES + 1)],
                                   atol=1e-9)
        # vexlar-look: shown as missing, and nothing stands out any more.
        records, looked = through_look(self.description, os.path.join(self.dir, "after"))
        self.assertEqual(looked.returncode, 0, looked.stderr)
        self.assertIsNone(records[BRIGHT]["total_counts"])
        self.assertEqual([n for n, r in records.items() if r["total_counts"] is None], [BRIGHT])
        self.assertNotIn("stand out", looked.stderr)


if __name__ == "__main__":
    unittest.main()
