# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-experiment against the slips a user makes in describing a run: each is
refused, or warned of in one line that names the slip and says what to give; a
value really meant goes through with --no-check NAME; true set-ups go through with
the one line that says what was written.

Run by CTest with VEXLAR and VEXLAR_MAKE_SERIES naming the built programs and
PYTHONPATH holding the package and its metadata.
"""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from test_experiment import command, log_bytes  # noqa: E402
from vexlar.description import experiment  # noqa: E402
from vexlar.description import plausibility

PROG = "vexlar-experiment"
TRUE = ["--distance", "530", "--axis-angle", "20", "--oscillation", "0.25"]

# (slip, options replacing or joining TRUE, the log's FS ! pixel, refused, check,
#  words the line must hold)
SLIPS = [
    ("distance in metres", ["--distance", "0.53"], (240, 268), True, "distance",
     "is it in metres (530 mm)?"),
    ("distance in cm", ["--distance", "53"], (240, 268), True, "distance",
     "is it in cm (530 mm)?"),
    ("distance in micrometres", ["--distance", "530000"], (240, 268), True, "distance",
     "is it in micrometres (530 mm)?"),
    ("calibration in nm^-1 per pixel", ["--distance", None, "--calibration", "0.041377"],
     (240, 268), True, "distance", "is it in nm^-1 per pixel"),
    ("voltage in volts", ["--voltage", "200000"], (240, 268), True, "voltage",
     "did you give volts? 200000 V is 200 kV"),
    ("voltage in MV", ["--voltage", "0.2"], (240, 268), True, "voltage",
     "did you give MV? 0.2 MV is 200 kV"),
    ("wavelength of X-rays", ["--wavelength", "1.54"], (240, 268), True, "voltage",
     "an X-ray wavelength"),
    ("wavelength in nm", ["--wavelength", "0.002508"], (240, 268), True, "voltage",
     "in nm (0.02508 A)"),
    ("beam centre in read-out pixels", ["--beam-centre", "240,268"], (240, 268), False,
     "beam-centre", "on the expanded grid its centre is 240.5,272.5"),
    ("beam centre off the detector", ["--beam-centre", "2405,272.5"], (240, 268), False,
     "beam-centre", "--beam-centre 2405,272.5 lies off the detector's 516 x 516 expanded pixels"),
    ("frames that hold no counts", [], (0, 0), False, "beam-centre",
     "every frame's brightest pixel in the log is 0 counts"),
    ("default beam centre on the cross", [], (256, 255), False, "cross",
     "the beam centre from the log's FS ! line 259.5,256.5 lies on the chip cross (expanded "
     "columns 255-260 and rows 255-260)"),
    ("given beam centre on the cross", ["--beam-centre", "100.5,258"], (240, 268), False,
     "cross", "dials.search_beam_position"),
    ("oscillation of the whole run", ["--oscillation", "24"], (240, 268), True, "oscillation",
     "turns the run's 12 raw frames through 288 deg, more than any electron microscope's stage "
     "tilts (180 deg); is it the whole run's turn (2 deg per raw frame)?"),
]

# vexlar's offsets (mm) for these brightest pixels of 512 x 512 frames.
BEAM_OFFSETS = {(240, 268): b"-0.66 0.88", (256, 255): b"0.22 0.165",
                (0, 0): b"-14.19 -14.19"}

# Values no reader of a description accepts, whatever --no-check says: refused by the
# description's own rules after the hint.
BEYOND_THE_RULES = {"distance in micrometres": "detector.distance: expected a number above 0",
                    "voltage in volts": "beam.voltage_kv: expected a number above 0"}


def with_options(extra):
    """TRUE with `extra`'s options set (a value None removes the option)."""
    args = list(TRUE)
    for option, value in zip(extra[::2], extra[1::2]):
        if option in args:
            at = args.index(option)
            del args[at:at + 2]
        if value is not None:
            args += [option, value]
    return args


class Slips(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-plausibility-")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def log(self, beam):
        """A log whose beam line is the one vexlar prints for the brightest read-out
        pixel `beam` of 512 x 512 frames (the offsets in mm follow from it)."""
        path = os.path.join(self.scratch.name, f"fs_{beam[0]}_{beam[1]}.log")
        line = b"INCIDENT_BEAM_DIRECTION=%s FS ! %d %d" % (BEAM_OFFSETS[beam], *beam)
        log = log_bytes().replace(b"INCIDENT_BEAM_DIRECTION=-0.66 0.88 FS ! 240 268", line)
        if beam == (0, 0):
            # vexlar's line for frames with no counts: the brightest pixel is the first.
            log = log.replace(b"Maximum value: 60000 ", b"Maximum value: 0 ")
        with open(path, "wb") as f:
            f.write(log)
        return path

    def test_each_slip_is_refused_or_warned_of_in_one_line(self):
        for slip, extra, beam, refused, check, words in SLIPS:
            with self.subTest(slip):
                out = os.path.join(self.scratch.name, "out.json")
                if os.path.exists(out):
                    os.remove(out)
                done = command(PROG, self.log(beam), *with_options(extra), "-o", out)
                err = done.stderr.decode()
                lines = err.splitlines()
                self.assertNotIn("Traceback", err)
                self.assertEqual(done.returncode, 1 if refused else 0, err)
                self.assertEqual(os.path.exists(out), not refused)
                # A refusal: its line alone. A warning: its line, then what was written.
                self.assertEqual(len(lines), 1 if refused else 2, err)
                prefix = f"{PROG}: " if refused else f"{PROG}: warning: "
                self.assertTrue(lines[0].startswith(prefix), err)
                self.assertIn(words, lines[0])
                self.assertIn(f"--no-check {check}", lines[0])

    def test_no_check_keeps_a_value_really_meant(self):
        for slip, extra, beam, refused, check, words in SLIPS:
            with self.subTest(slip):
                # A beam of another wavelength moves the edge's resolution too.
                checks = [check, "distance"] if check == "voltage" else [check]
                done = command(PROG, self.log(beam), *with_options(extra),
                               *(w for c in checks for w in ("--no-check", c)), "-o", "-")
                err = done.stderr.decode()
                if slip in BEYOND_THE_RULES:
                    self.assertEqual(done.returncode, 1, err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn(BEYOND_THE_RULES[slip], err)
                    continue
                self.assertEqual(done.returncode, 0, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(f"{PROG}: wrote standard output: ", err)
                d = json.loads(done.stdout)
                for option, value in zip(extra[::2], extra[1::2]):
                    if option == "--distance" and value is not None:
                        self.assertEqual(d["detector"]["distance"], float(value))
                    if option == "--voltage":
                        self.assertEqual(d["beam"]["voltage_kv"], float(value))
                    if option == "--beam-centre":
                        self.assertEqual(d["detector"]["beam_centre"],
                                         [float(v) for v in value.split(",")])

    def test_true_set_ups_pass_with_the_line_that_says_what_was_written(self):
        # (options, resolution at the edge in A): the camera lengths and voltages of
        # electron diffraction, from a short camera at 300 kV to a long one at 120 kV.
        cases = [
            (["--voltage", "200"], "0.937"),
            (["--voltage", "300", "--distance", "120"], "0.167"),
            (["--voltage", "120", "--distance", "2500"], "5.9"),
            (["--voltage", "300", "--distance", "1000"], "1.39"),
            (["--calibration", "0.0041377", "--distance", None], "0.937"),
            (["--wavelength", "0.019687"], "0.736"),
        ]
        for extra, edge in cases:
            with self.subTest(extra):
                done = command(PROG, self.log((240, 268)), *with_options(extra), "-o",
                               os.path.join(self.scratch.name, "ok.json"))
                err = done.stderr.decode()
                self.assertEqual(done.returncode, 0, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(f"(edge {edge} A at half the detector's width from the beam)", err)

    def test_the_line_says_wavelength_distance_beam_axis_and_files(self):
        log = log_bytes(1, 30, 3, missing=b"Missing or ill-converted file numbers: \n10 10-10\n")
        path = os.path.join(self.scratch.name, "summed.log")
        with open(path, "wb") as f:
            f.write(log)
        done = command(PROG, path, "--distance", "530", "--axis-azimuth", "-20", "--oscillation",
                       "0.25", "-o", "summed.json", cwd=self.scratch.name)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.decode(), (
            f"{PROG}: wrote summed.json: wavelength 0.025079 A (200 kV), distance 530 mm "
            "(edge 0.937 A at half the detector's width from the beam), beam centre "
            "240.50,272.50 px (the log's FS ! line; the frames are not at hand), "
            "axis 0.9397,0.3420,0.0000 "
            "(--axis-angle 20.00, dials.find_rotation_axis azimuth -20.00), oscillation 0.25 deg "
            "per raw frame from 0 deg, sweep 7.5 deg, files 1-10, 3 raw frames each, "
            "missing 4\n"))
        # A component that rounds to zero has no sign: never -0.0000.
        done = command(PROG, path, "--distance", "530", "--axis", "1,-0.00001,0", "--oscillation",
                       "-0.25", "--start", "10", "-o", "summed.json", cwd=self.scratch.name)
        self.assertIn("axis 1.0000,0.0000,0.0000 (--axis-angle 0.00, dials.find_rotation_axis "
                      "azimuth 0.00), oscillation -0.25 deg per raw frame from 10 deg, sweep "
                      "7.5 deg,", done.stderr.decode())

    def test_the_azimuth_of_dials_find_rotation_axis_is_the_angle_negated(self):
        # dials.find_rotation_axis reports atan2(-y, x) of the axis it refines.
        for azimuth in (-20.0, 35.0, 170.0):
            with self.subTest(azimuth):
                by_azimuth = command(PROG, self.log((240, 268)), "--distance", "530",
                                     "--axis-azimuth", repr(azimuth), "--oscillation", "0.25",
                                     "-o", "-")
                by_angle = command(PROG, self.log((240, 268)), "--distance", "530",
                                   "--axis-angle", repr(-azimuth), "--oscillation", "0.25",
                                   "-o", "-")
                self.assertEqual(by_azimuth.stdout, by_angle.stdout)
                x, y, _ = json.loads(by_azimuth.stdout)["goniometer"]["axis"]
                self.assertAlmostEqual(math.degrees(math.atan2(-y, x)), azimuth, places=9)


class EdgeResolution(unittest.TestCase):
    def test_bragg_at_the_detectors_half_width(self):
        facts = experiment.read_log(log_bytes())
        radius = 516 / 2 * 0.055
        for kv, distance in [(200, 530), (300, 530), (200, 1060), (200, 53), (120, 2500)]:
            with self.subTest(kv=kv, distance=distance):
                d = experiment.build(facts, oscillation=0.25, axis=[1, 0, 0], distance=distance,
                                     voltage_kv=kv)
                # 1 / |s1 - s0| for the ray to a point `radius` from the beam.
                wavelength = experiment.electron_wavelength(kv)
                ray = math.hypot(radius, distance)
                s = math.hypot(radius / ray, distance / ray - 1.0) / wavelength
                self.assertAlmostEqual(plausibility.edge_resolution(d), 1.0 / s, places=9)
        # The demo's 530 mm at 200 kV puts about 0.94 A at the edge.
        d = experiment.build(facts, oscillation=0.25, axis=[1, 0, 0], distance=530)
        self.assertAlmostEqual(plausibility.edge_resolution(d), 0.937, places=3)


class FilesDivisor(unittest.TestCase):
    """A run converted with -X 1 or -X 2: the files show the divisor, and a
    description that says another is refused, naming the one the files imply."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-divisor-")
        d = cls.dir = cls.scratch.name
        os.makedirs(os.path.join(d, "raw"))
        subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "--crystal", "raw", "1", "3"], cwd=d,
                       check=True, capture_output=True)
        for divisor in (1, 2, 3):
            os.makedirs(os.path.join(d, f"x{divisor}"))
            with open(os.path.join(d, f"x{divisor}.log"), "wb") as log:
                subprocess.run([os.environ["VEXLAR"], "-v", "-X", str(divisor), "-d", "raw", "-c",
                                "1:3", "-o", f"x{divisor}/xtal"], cwd=d, check=True, stdout=log)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_a_divisor_the_files_contradict_is_refused(self):
        # (-X of the run, --divisor given or None for the default 3, refused)
        for run, given, refused in [(1, None, True), (1, "1", False), (2, "3", True),
                                    (2, "2", False), (3, None, False), (3, "1", True)]:
            with self.subTest(run=run, given=given):
                options = [*TRUE, *(["--divisor", given] if given else []), "-o", "-"]
                done = command(PROG, f"x{run}.log", *options, cwd=self.dir)
                err = done.stderr.decode()
                self.assertEqual(done.returncode, 1 if refused else 0, err)
                if refused:
                    self.assertEqual(err, f"{PROG}: --divisor {given or 3}: x{run}/xtal_1.cbf was "
                                     f"written with -X {run} (the greatest common divisor of its "
                                     "ordinary pixels), and the format class would divide its "
                                     f"counts by {given or 3}; give --divisor {run} (--no-check "
                                     "divisor to keep it)\n")
                else:
                    self.assertEqual(json.loads(done.stdout)["frames"]["divisor"], run)

    def test_the_files_are_read_without_dxtbx(self):
        """The check reads its CBF files without importing dxtbx, whose import (with
        scikit-learn) was most of the command's start-up: with dxtbx unimportable
        the contradicting divisor is refused all the same."""
        with tempfile.TemporaryDirectory(prefix="vexlar-no-dxtbx-") as hidden:
            for module in ("dxtbx", "sklearn"):
                os.mkdir(os.path.join(hidden, module))
                with open(os.path.join(hidden, module, "__init__.py"), "w") as f:
                    f.write(f"raise ImportError('{module} is out of sight')\n")
            env = dict(os.environ, PYTHONPATH=hidden + os.pathsep + os.environ["PYTHONPATH"])
            done = subprocess.run([sys.executable, "-m", "vexlar.description.command", "x1.log",
                                   *TRUE, "-o", "-"], cwd=self.dir, env=env, capture_output=True)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(b"give --divisor 1", done.stderr)


if __name__ == "__main__":
    unittest.main()
