# SPDX-License-Identifier: BSD-3-Clause
"""The experiment description: its arithmetic, its checks, the commands that write
and read it (vexlar-experiment, vexlar-xds-inp) on good and bad input, and what
dxtbx and iotbx make of a converted run that has one.

Run by CTest with VEXLAR and VEXLAR_MAKE_SERIES naming the built programs and
PYTHONPATH holding the format class and its metadata.
"""

from __future__ import annotations

import copy
import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "formats"))
from test_format_class import panel_mask  # noqa: E402
from vexlar.description import experiment  # noqa: E402
from vexlar.xds import xds_inp

from dxtbx.model.experiment_list import ExperimentListFactory  # noqa: E402

FRAMES = 12


def command(name, *args, cwd=None):
    """Runs vexlar-experiment or vexlar-xds-inp; the finished process."""
    module = {"vexlar-experiment": "vexlar.description.command",
              "vexlar-xds-inp": "vexlar.xds.xds_inp"}[name]
    return subprocess.run([sys.executable, "-m", module, *args], capture_output=True, cwd=cwd)


def convert(workdir, name, generator_options=(), remove=(), frames=FRAMES, vexlar_options=()):
    """A generated crystal series converted by vexlar -v (and `vexlar_options`) into
    WORKDIR/NAME/cbf/xtal_*; raw frames `remove` deleted first. Returns (directory,
    truth)."""
    d = os.path.join(workdir, name)
    os.makedirs(os.path.join(d, "raw"))
    os.makedirs(os.path.join(d, "cbf"))
    subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "--crystal", "--truth", "truth.json",
                    *generator_options, "raw", "1", str(frames)], cwd=d, check=True)
    for n in remove:
        os.remove(os.path.join(d, "raw", f"frame_value_{n}.bin"))
    with open(os.path.join(d, "vexlar.log"), "wb") as log:
        subprocess.run([os.environ["VEXLAR"], "-v", *vexlar_options, "-d", "raw", "-c",
                        f"1:{frames}", "-o", "cbf/xtal"], cwd=d, check=True, stdout=log)
    with open(os.path.join(d, "truth.json")) as f:
        return d, json.load(f)


def truth_options(truth):
    """vexlar-experiment's options for the generator's truth."""
    start, width = truth["oscillation"]
    return ["--distance", repr(truth["distance_mm"]), "--axis", ",".join(map(repr, truth["axis"])),
            "--oscillation", repr(width), "--start", repr(start),
            "--wavelength", repr(truth["wavelength"]),
            "--beam-centre", ",".join(map(repr, truth["beam_centre_px"]))]


def log_bytes(first=1, last=12, total=1, root=b"cbf/xtal", missing=b"", beam=True):
    """A vexlar -v log as vexlar prints it."""
    lines = [b"---> Timepix converting files %d to %d" % (first, last),
             b"    output filename set to " + root, b"    summing %d images" % total,
             b"Maximum value: 60000 at 123456"]
    if beam:
        lines.append(b"INCIDENT_BEAM_DIRECTION=-0.66 0.88 FS ! 240 268")
    lines.append(b"DATA_RANGE= %d %d" % (first, first + (last - first) // total))
    return b"\n".join(lines) + b"\n" + missing


class Arithmetic(unittest.TestCase):
    def test_electron_wavelength_is_relativistic(self):
        for kv, wavelength in [(200, 0.025079), (300, 0.019687), (120, 0.033492)]:
            self.assertAlmostEqual(experiment.electron_wavelength(kv), wavelength, places=6)
        self.assertEqual(round(experiment.electron_wavelength(200), 5), 0.02508)
        for bad in (0, -200, float("nan"), float("inf")):
            with self.assertRaises(ValueError):
                experiment.electron_wavelength(bad)

    def test_calibration_and_axis_angle(self):
        # L = pixel / (wavelength x calibration): 0.055 / (0.02508 x 0.00413767) = 530 mm.
        for calibration, wavelength, distance in [(0.00413767, 0.02508, 530.0),
                                                 (0.01, 0.019687, 279.37)]:
            self.assertAlmostEqual(
                experiment.distance_from_calibration(calibration, wavelength), distance, places=1)
        for angle, axis in [(0, (1, 0, 0)), (90, (0, 1, 0)), (20, (0.9396926, 0.3420201, 0)),
                            (-30, (0.8660254, -0.5, 0))]:
            np.testing.assert_allclose(experiment.axis_from_angle(angle), axis, atol=1e-7)

    def test_every_file_keeps_its_angle_from_its_number(self):
        facts = experiment.read_log(log_bytes(1, 30, 3))
        d = experiment.build(facts, oscillation=0.25, axis=[1, 0, 0], distance=530,
                             start=2.0, missing=[4])
        # -s 3: file n covers raw frames 1 + 3 (n - 1) onwards.
        for number, oscillation in [(1, (2.0, 0.75)), (4, (4.25, 0.75)), (10, (8.75, 0.75))]:
            self.assertEqual(experiment.file_oscillation(d, number), oscillation)
        self.assertEqual(experiment.file_oscillation(d, 7, denoised=True), (3.5, 0.25))
        # A denoised file holds one raw frame of the stack, widened with divisor 3.
        d["exposure"] = 0.1
        d["frames"]["divisor"] = 1
        self.assertEqual(experiment.file_counts(d), (1, 3 * 11810, 0.1 * 3))
        self.assertEqual(experiment.file_counts(d, denoised=True), (3, 11810, 0.1))
        del d["exposure"]
        self.assertEqual(experiment.unbroken_runs(d), [(1, 3), (5, 10)])
        # A backward turn is the forward turn about the reversed axis.
        d["goniometer"].update(oscillation=-0.25, axis=[0.6, 0.8, 0])
        self.assertEqual(experiment.rotation(d), ([-0.6, -0.8, 0.0], -2.0, 0.25))
        self.assertEqual(experiment.file_oscillation(d, 2), (-1.25, 0.75))

    def test_files_find_their_description_by_name(self):
        cases = [
            ("cbf/xtal_007.cbf", "cbf/xtal.vexlar.json", (7, False)),
            ("cbf/xtal_denoised_05.cbf", "cbf/xtal.vexlar.json", (5, True)),
            ("a_12_01.cbf", "a_12.vexlar.json", (1, False)),
            ("/d/run_2_0100.cbf", "/d/run_2.vexlar.json", (100, False)),
            ("xtal.cbf", None, None),
            ("xtal_07.img", None, None),
        ]
        for name, description, number in cases:
            with self.subTest(name):
                self.assertEqual(experiment.description_path(name), description)
                self.assertEqual(experiment.file_number(name), number)
        # The writer's name follows from its first file: a root ending in "_" too.
        for root, last, template in [("cbf/xtal", 100, "xtal_###.cbf"),
                                     ("cbf/xtal_", 100, "xtal_###.cbf"), ("run", 9, "run_#.cbf")]:
            self.assertEqual(experiment.template_of(root, last), template)

    def test_regions_cover_the_pixels_the_format_says(self):
        w, h = 40, 30
        yy, xx = np.mgrid[0:h, 0:w]
        cx, cy = xx + 0.5, yy + 0.5
        cases = [
            ({"rectangle": [3, 4, 10, 7]}, (xx >= 3) & (xx < 10) & (yy >= 4) & (yy < 7)),
            ({"circle": [20.0, 15.0, 4.2]}, (cx - 20) ** 2 + (cy - 15) ** 2 <= 4.2 ** 2),
            ({"pixel": [39, 29]}, (xx == 39) & (yy == 29)),
            ({"polygon": [[0, 0], [10, 0], [0, 10]]}, cx + cy < 10),
            # A concave L: the notch stays trusted.
            ({"polygon": [[0, 0], [8, 0], [8, 2], [2, 2], [2, 8], [0, 8]]},
             ((cx < 8) & (cy < 2)) | ((cx < 2) & (cy < 8))),
            ({"rectangle": [35, 25, 60, 60]}, (xx >= 35) & (yy >= 25)),
        ]
        for region, want in cases:
            with self.subTest(region):
                got = experiment.region_mask(region, w, h)
                np.testing.assert_array_equal(got, want)
                back = np.zeros_like(got)
                for x0, y0, x1, y1 in experiment.mask_rectangles(got):
                    self.assertFalse(back[y0:y1, x0:x1].any(), "rectangles overlap")
                    back[y0:y1, x0:x1] = True
                np.testing.assert_array_equal(back, got)


class Checks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        facts = experiment.read_log(log_bytes())
        cls.good = experiment.build(facts, oscillation=0.25, axis=[1, 0, 0], distance=530)

    def test_descriptions_that_make_no_sense_are_refused(self):
        cases = {
            "other version": ("version", None, 2),
            "version as text": ("version", None, "1"),
            "other format": ("format", None, "xds"),
            "zero distance": ("detector", "distance", 0),
            "negative distance": ("detector", "distance", -530),
            "no distance": ("detector", "distance", None),
            "zero wavelength": ("beam", "wavelength", 0.0),
            "zero oscillation": ("goniometer", "oscillation", 0),
            "zero axis": ("goniometer", "axis", [0, 0, 0]),
            "short axis": ("goniometer", "axis", [1, 0]),
            "template with a directory": ("frames", "template", "cbf/xtal_##.cbf"),
            "template without digits": ("frames", "template", "xtal.cbf"),
            "missing out of range": ("frames", "missing", [13]),
            "missing unsorted": ("frames", "missing", [5, 3]),
            "sum zero": ("frames", "sum", 0),
            "divisor zero": ("frames", "divisor", 0),
            "unknown region": ("detector", "untrusted", [{"ellipse": [1, 2, 3, 4]}]),
            "empty rectangle": ("detector", "untrusted", [{"rectangle": [5, 5, 5, 9]}]),
            "two-point polygon": ("detector", "untrusted", [{"polygon": [[0, 0], [1, 1]]}]),
            "circle of no radius": ("detector", "untrusted", [{"circle": [1, 1, 0]}]),
        }
        for name, (table, key, value) in cases.items():
            with self.subTest(name):
                bad = copy.deepcopy(self.good)
                if key is None:
                    bad[table] = value
                elif value is None:
                    del bad[table][key]
                else:
                    bad[table][key] = value
                with self.assertRaises(experiment.DescriptionError):
                    experiment.validate(json.loads(json.dumps(bad)))
        nan = copy.deepcopy(self.good)
        nan["detector"]["distance"] = float("nan")
        with self.assertRaises(experiment.DescriptionError):
            experiment.validate(json.loads(json.dumps(nan)))

    def test_saved_description_loads_back(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x.vexlar.json")
            experiment.save(self.good, path)
            self.assertEqual(experiment.load(path), json.loads(json.dumps(self.good)))
            with open(path, "w") as f:
                f.write("{")
            with self.assertRaisesRegex(experiment.DescriptionError, "^" + path):
                experiment.load(path)

    def test_log_lines_are_read_as_vexlar_prints_them(self):
        cases = [
            (b"", []),
            (b"Missing or ill-converted file numbers: \n5 5-6\n12\n", [5, 6, 12]),
            (b"Missing or ill-converted file numbers: \n1 1-1\n3-4\n\n", [1, 3, 4]),
            # A run still open at the end stops before the last frame, which converted.
            (b"Missing or ill-converted file numbers: \n9 9-\n\n", [9, 10, 11]),
        ]
        for tail, missing in cases:
            with self.subTest(tail):
                self.assertEqual(experiment.read_log(log_bytes(missing=tail))["missing"], missing)
        # -s 3 over 1:30: vexlar lists group starts; 10 starts output 4.
        summed = log_bytes(1, 30, 3, missing=b"Missing or ill-converted file numbers: \n10 10-10\n")
        facts = experiment.read_log(summed)
        self.assertEqual((facts["data_range"], facts["missing"]), ((1, 10), [4]))
        # Split on line feeds only: a carriage return or \x1c is part of the root.
        self.assertEqual(experiment.read_log(log_bytes(root=b"a\rb\x1cc"))["output"], "a\rb\x1cc")

    def test_logs_that_cannot_be_trusted_are_refused(self):
        fake = b"x\n---> Timepix converting files 1 to 99999"
        cases = {
            "root with a fake banner": log_bytes(root=fake),
            "root with a fake sum": log_bytes(root=b"x\n    summing 7 images"),
            "root not UTF-8": log_bytes(root=b"caf\xe9"),
            "quiet run": b"---> Timepix converting files 1 to 12\n",
            "binary": bytes(range(256)),
            "data range of another run": log_bytes().replace(b"DATA_RANGE= 1 12",
                                                             b"DATA_RANGE= 1 99"),
        }
        for name, log in cases.items():
            with self.subTest(name):
                with self.assertRaises(experiment.LogError):
                    experiment.read_log(log)
        # The log of a run that stopped at its first file (no cbf/ to write into).
        stopped = log_bytes().replace(
            b"INCIDENT_BEAM_DIRECTION=-0.66 0.88 FS ! 240 268\nDATA_RANGE= 1 12\n",
            b"*** Error: Cannot write CBF file cbf/xtal_01.cbf: No such file or directory\n")
        with self.assertRaisesRegex(experiment.LogError,
                                    "^the run ended before its DATA_RANGE line; its last error: "
                                    r"\*\*\* Error: Cannot write CBF file cbf/xtal_01.cbf: No "
                                    "such file or directory$"):
            experiment.read_log(stopped)
        facts = experiment.read_log(log_bytes(beam=False))
        with self.assertRaisesRegex(experiment.DescriptionError, "converted nothing"):
            experiment.build(facts, oscillation=0.25, axis=[1, 0, 0], distance=530)


class Commands(unittest.TestCase):
    """The two commands on a converted run with frames 5, 6 and 12 missing."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-experiment-")
        cls.dir, cls.truth = convert(cls.scratch.name, "run", remove=(5, 6, 12))
        cls.bad_log = os.path.join(cls.scratch.name, "latin1.log")
        with open(cls.bad_log, "wb") as f:
            f.write(log_bytes(root=b"caf\xe9"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def assertRefused(self, done, name):
        err = done.stderr.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 1, err)
        self.assertNotIn("Traceback", err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertTrue(err.startswith(name + ": "), err)

    def test_description_holds_the_log_the_options_and_the_missing_last_file(self):
        done = command("vexlar-experiment", "vexlar.log", *truth_options(self.truth),
                       "--untrusted", "circle:240.3,272.8,10", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        d = experiment.load(os.path.join(self.dir, "cbf", "xtal.vexlar.json"))
        self.assertEqual(d["frames"]["missing"], [5, 6, 12])
        self.assertEqual((d["frames"]["template"], d["frames"]["first"], d["frames"]["last"]),
                         ("xtal_##.cbf", 1, 12))
        self.assertEqual(d["detector"]["beam_centre"], self.truth["beam_centre_px"])
        self.assertEqual(d["detector"]["untrusted"], [{"circle": [240.3, 272.8, 10.0]}])
        # Defaults: 200 kV, the beam centre the frames show (test_beam_centre.py).
        done = command("vexlar-experiment", "vexlar.log", "--calibration", "0.0041377",
                       "--axis-angle", "20", "--oscillation", "0.25", "-o", "-", cwd=self.dir)
        d = json.loads(done.stdout)
        self.assertAlmostEqual(d["beam"]["wavelength"], 0.025079, places=6)
        self.assertAlmostEqual(d["detector"]["distance"], 530.0, delta=0.1)
        for found, true in zip(d["detector"]["beam_centre"], self.truth["beam_centre_px"]):
            self.assertAlmostEqual(found, true, delta=0.5)

    def test_a_missing_last_file_alone_is_found_in_the_directory(self):
        # vexlar's log lists the last frame only after an earlier failure.
        d, truth = convert(self.scratch.name, "last", remove=(FRAMES,))
        with open(os.path.join(d, "vexlar.log"), "rb") as f:
            self.assertNotIn(b"Missing", f.read())
        done = command("vexlar-experiment", "vexlar.log", *truth_options(truth), "-o", "-",
                       cwd=d)
        self.assertEqual(json.loads(done.stdout)["frames"]["missing"], [FRAMES])
        self.assertIn(b"files 12 are not in cbf", done.stderr)

    def test_nonsense_is_refused_with_one_line(self):
        base = ["vexlar.log", "--distance", "530", "--axis", "1,0,0", "--oscillation", "0.25"]
        out = os.path.join(self.scratch.name, "out.json")
        cases = [
            ["--distance", "0"], ["--distance", "-5"], ["--distance", "nan"],
            ["--oscillation", "0"], ["--oscillation", "inf"], ["--axis", "0,0,0"],
            ["--axis", "nan,0,0"], ["--wavelength", "0"], ["--voltage", "-300"],
            ["--divisor", "0"], ["--readout", "0,512"], ["-o", "vexlar.log/x.json"],
            ["-o", self.scratch.name],
        ]
        for extra in cases:
            with self.subTest(extra):
                args = list(base)
                for i in range(0, len(extra), 2):
                    if extra[i] in args:
                        args[args.index(extra[i]) + 1] = extra[i + 1]
                    else:
                        args += extra[i:i + 2]
                self.assertRefused(command("vexlar-experiment", *args, "-o", out, cwd=self.dir)
                                   if "-o" not in extra else
                                   command("vexlar-experiment", *args, cwd=self.dir),
                                   "vexlar-experiment")
        for log in (self.bad_log, "absent.log"):
            self.assertRefused(command("vexlar-experiment", log, *base[1:], cwd=self.dir),
                               "vexlar-experiment")
        with open("/dev/full", "w") as full:
            done = subprocess.run([sys.executable, "-m", "vexlar.description.command",
                                   *base, "-o", "-"], cwd=self.dir, stdout=full,
                                  stderr=subprocess.PIPE)
        self.assertRefused(done, "vexlar-experiment")

    def test_xds_inp_refuses_what_xds_cannot_use(self):
        base = ["vexlar.log", "--distance", "530", "--axis", "1,0,0", "--oscillation", "0.25"]
        cases = [
            ["--distance", "0"], ["--distance", "-530"], ["--distance", "nan"],
            ["--oscillation", "0"], ["--oscillation", "nan"], ["--divisor", "0"],
            ["--divisor", "-3"], ["--axis", "0,0,0"], ["--axis", "inf,0,0"],
            ["--readout", "0,512"], ["-o", "vexlar.log/XDS.INP"], ["-o", self.scratch.name],
        ]
        for extra in cases:
            with self.subTest(extra):
                args = [a for a in base]
                if extra[0] in args:
                    args[args.index(extra[0]) + 1] = extra[1]
                else:
                    args += extra
                self.assertRefused(command("vexlar-xds-inp", *args, cwd=self.dir),
                                   "vexlar-xds-inp")
        self.assertRefused(command("vexlar-xds-inp", self.bad_log, *base[1:], cwd=self.dir),
                           "vexlar-xds-inp")
        with open("/dev/full", "w") as full:
            done = subprocess.run([sys.executable, "-m", "vexlar.xds.xds_inp", *base],
                                  cwd=self.dir, stdout=full, stderr=subprocess.PIPE)
        self.assertRefused(done, "vexlar-xds-inp")

    def test_xds_inp_refuses_roots_xds_cannot_read(self):
        for root in [b"my run", b"k ORGX= 1", b"what?", b"wow!", b"a=b", b"tab\there", b"cr\r"]:
            with self.subTest(root):
                path = os.path.join(self.scratch.name, "root.log")
                with open(path, "wb") as f:
                    f.write(log_bytes(root=root))
                done = command("vexlar-xds-inp", path, "--distance", "530", "--axis", "1,0,0",
                               "--oscillation", "0.25")
                self.assertRefused(done, "vexlar-xds-inp")
                self.assertIn(b"symlink", done.stderr)

    def test_xds_inp_of_a_backward_turn_with_missing_files(self):
        done = command("vexlar-xds-inp", "vexlar.log", "--distance", "530", "--axis",
                       "0.6,0.8,0", "--oscillation", "-0.25", "--start", "3", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        text = done.stdout.decode()
        for line in ["DATA_RANGE= 1 12", "EXCLUDE_DATA_RANGE= 5 6", "EXCLUDE_DATA_RANGE= 12 12",
                     "OSCILLATION_RANGE= 0.25", "STARTING_ANGLE= -3",
                     "ROTATION_AXIS= -0.600000 0.800000 0.000000",
                     "REFINE(IDXREF)= CELL BEAM ORIENTATION AXIS"]:
            self.assertIn(line + "\n", text.replace("  ! not converted", ""))
        self.assertNotIn("DISTANCE\n", text.replace("DETECTOR_DISTANCE", ""))


class Imported(unittest.TestCase):
    """What dxtbx makes of converted runs with a description beside them."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-imported-")
        cls.dir, cls.truth = convert(cls.scratch.name, "plain")
        done = command("vexlar-experiment", "vexlar.log", *truth_options(cls.truth),
                       cwd=cls.dir)
        assert done.returncode == 0, done.stderr
        cls.description = experiment.load(os.path.join(cls.dir, "cbf", "xtal.vexlar.json"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def files(self, d):
        return sorted(os.path.join(d, "cbf", n) for n in os.listdir(os.path.join(d, "cbf"))
                      if n.endswith(".cbf"))

    def assertGeometryIsTheTruth(self, e, tolerance):
        """Distance, beam centre, axis and wavelength of experiment `e` are the
        truth's within `tolerance` (mm, px, unit vector, A)."""
        (panel,) = e.detector
        t = self.truth
        self.assertAlmostEqual(panel.get_distance(), t["distance_mm"], delta=tolerance)
        np.testing.assert_allclose(panel.get_beam_centre_px(e.beam.get_s0()),
                                   t["beam_centre_px"], atol=tolerance)
        np.testing.assert_allclose(e.goniometer.get_rotation_axis(), t["axis"], atol=tolerance)
        self.assertAlmostEqual(e.beam.get_wavelength(), t["wavelength"], delta=tolerance)

    def test_import_gives_the_truth(self):
        experiments = ExperimentListFactory.from_filenames(self.files(self.dir))
        self.assertEqual(len(experiments), 1)
        e = experiments[0]
        (panel,) = e.detector
        self.assertGeometryIsTheTruth(e, 1e-9)
        start, width = self.truth["oscillation"]
        self.assertEqual(e.scan.get_image_range(), (1, FRAMES))
        for image in (1, FRAMES):
            self.assertAlmostEqual(e.scan.get_angle_from_image_index(image),
                                   start + (image - 1) * width, places=9)
        # Counts: gain 1, saturation 11810 counts for -s 1.
        self.assertEqual(panel.get_gain(), 1.0)
        self.assertEqual(panel.get_trusted_range(), (-0.5, 11809.5))
        # No exposure described: none reported, not the header's fixed 0.1 s.
        self.assertEqual(set(e.scan.get_exposure_times()), {0.0})

    def test_summed_run_with_another_divisor(self):
        d, truth = convert(self.scratch.name, "summed", vexlar_options=["-s", "3", "-X", "2"])
        done = command("vexlar-experiment", "vexlar.log", *truth_options(truth), "--divisor", "2",
                       "--exposure", "0.05", cwd=d)
        self.assertEqual(done.returncode, 0, done.stderr)
        (e,) = ExperimentListFactory.from_filenames(self.files(d))
        # Four files of three raw frames each, 0.25 deg per raw frame.
        self.assertEqual(e.scan.get_image_range(), (1, 4))
        self.assertEqual(e.scan.get_oscillation(), (0.0, 0.75))
        self.assertAlmostEqual(e.scan.get_exposure_times()[0], 0.15)
        self.assertEqual(e.detector[0].get_trusted_range(), (-0.5, 3 * 11810 - 0.5))
        # Counts: the file's ordinary pixels hold twice theirs.
        import fabio

        stored = fabio.open(self.files(d)[0]).data
        counts = e.imageset.get_raw_data(0)[0].as_numpy_array()
        np.testing.assert_array_equal(counts[:200, :200], stored[:200, :200] // 2)

    def test_beam_stop_region_is_masked_exactly(self):
        d, truth = convert(self.scratch.name, "stop", ["--beam-stop"], frames=2)
        bx, by = truth["beam_centre_px"]
        regions = [f"circle:{bx},{by},10", f"rectangle:{int(bx)},{int(by) - 3},516,{int(by) + 4}"]
        done = command("vexlar-experiment", "vexlar.log", *truth_options(truth),
                       *sum((["--untrusted", r] for r in regions), []), cwd=d)
        self.assertEqual(done.returncode, 0, done.stderr)
        (panel,) = ExperimentListFactory.from_filenames(self.files(d))[0].detector
        description = experiment.load(os.path.join(d, "cbf", "xtal.vexlar.json"))
        yy, xx = np.mgrid[0:516, 0:516]
        cross = ((xx >= 255) & (xx < 261)) | ((yy >= 255) & (yy < 261))
        region = ((xx + 0.5 - bx) ** 2 + (yy + 0.5 - by) ** 2 <= 100) | (
            (xx >= int(bx)) & (yy >= int(by) - 3) & (yy < int(by) + 4))
        np.testing.assert_array_equal(~panel_mask(panel), cross | region)
        np.testing.assert_array_equal(experiment.untrusted_mask(description, 516, 516), region)

    def test_without_a_description_one_warning_says_how_to_write_one(self):
        d = os.path.join(self.scratch.name, "bare")
        os.makedirs(d)
        for name in self.files(self.dir)[:3]:
            shutil.copy(name, d)
        experiment._warned.discard("absent")
        with self.assertLogs("dxtbx.format.vexlar", logging.WARNING) as logged:
            e = ExperimentListFactory.from_filenames(sorted(
                os.path.join(d, n) for n in os.listdir(d)))[0]
        self.assertEqual(len(logged.output), 1)
        self.assertIn("vexlar-experiment", logged.output[0])
        self.assertEqual(e.scan.get_oscillation(), (0.0, 1.0))

    def test_xds_inp_from_the_description_gives_its_geometry(self):
        from dxtbx.serialize.xds import to_imageset, to_xds
        from iotbx.xds.xds_inp import reader

        xds_dir = os.path.join(self.dir, "xds")
        os.makedirs(xds_dir)
        region = {"rectangle": [100, 50, 120, 60]}
        d = copy.deepcopy(self.description)
        d["detector"]["untrusted"] = [region]
        experiment.save(d, os.path.join(self.dir, "cbf", "copy.vexlar.json"))
        done = command("vexlar-xds-inp", "--experiment", os.path.join("..", "cbf",
                       "copy.vexlar.json"), "-o", "XDS.INP", "--dials-phil", "import.phil",
                       cwd=xds_dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        inp = reader()
        inp.read_file(os.path.join(xds_dir, "XDS.INP"))
        self.assertEqual(inp.name_template_of_data_frames[0], "../cbf/xtal_??.cbf")
        self.assertEqual(list(inp.data_range), [1, FRAMES])
        self.assertIn([100, 121, 50, 61], inp.untrusted_rectangle)
        cwd = os.getcwd()
        os.chdir(xds_dir)
        try:
            imageset = to_imageset("XDS.INP")
        finally:
            os.chdir(cwd)
        self.assertEqual(len(imageset), FRAMES)
        # dxtbx's own XDS view of the geometry it imported is what the file says.
        want = to_xds(imageset)
        self.assertAlmostEqual(inp.detector_distance, want.detector_distance, places=3)
        self.assertAlmostEqual(inp.orgx, want.detector_origin[0], places=2)
        self.assertAlmostEqual(inp.orgy, want.detector_origin[1], places=2)
        np.testing.assert_allclose(inp.rotation_axis, want.rotation_axis, atol=1e-6)
        self.assertAlmostEqual(inp.oscillation_range, want.oscillation_range, places=6)
        self.assertAlmostEqual(inp.starting_angle, want.starting_angle, places=6)
        self.assertAlmostEqual(inp.xray_wavelength, want.wavelength, places=6)
        with open(os.path.join(xds_dir, "import.phil")) as f:
            phil = f.read()
        self.assertIn("distance = 530", phil)
        self.assertIn("fast_slow_beam_centre = 240.3,272.8", phil)

    def test_untrusted_regions_in_xds_terms(self):
        d = copy.deepcopy(self.description)
        d["detector"]["untrusted"] = [
            {"circle": [240.5, 272.5, 12]},
            {"polygon": [[10, 10], [30, 10], [20, 30]]},
            {"pixel": [17, 300]},
            # Concave, and held by two rectangles: written as those.
            {"polygon": [[0, 400], [8, 400], [8, 402], [2, 402], [2, 408], [0, 408]]},
        ]
        # Each shape fitted in whole pixels around what DIALS masks (test_untrusted_cover
        # holds every fit to DIALS's mask): the circle's pixel centres reach 12 px from
        # 241, 273 in XDS's terms, the triangle's a quadrilateral around it.
        lines = xds_inp.untrusted_lines(d)
        self.assertEqual(lines[:3], ["UNTRUSTED_ELLIPSE= 228 254 260 286",
                                     "UNTRUSTED_QUADRILATERAL= 15 21 10 11 31 10 20 31",
                                     "UNTRUSTED_RECTANGLE= 17 19 300 302"])
        self.assertEqual(lines[3:], ["UNTRUSTED_RECTANGLE= 0 9 400 403",
                                     "UNTRUSTED_RECTANGLE= 0 3 402 409"])

    def test_settings_file_gives_files_without_their_description_the_geometry(self):
        from dxtbx.model.experiment_list import ExperimentList

        work = os.path.join(self.scratch.name, "phil")
        os.makedirs(os.path.join(work, "cbf"))
        for name in self.files(self.dir):
            shutil.copy(name, os.path.join(work, "cbf"))
        done = command("vexlar-xds-inp", "--experiment", os.path.join(self.dir, "cbf",
                       "xtal.vexlar.json"), "-o", "XDS.INP", "--dials-phil", "import.phil",
                       cwd=work)
        self.assertEqual(done.returncode, 0, done.stderr)
        imported = subprocess.run(["dials.import", *self.files(work), "import.phil"],
                                  cwd=work, capture_output=True, text=True)
        self.assertEqual(imported.returncode, 0, imported.stdout + imported.stderr)
        e = ExperimentList.from_file(os.path.join(work, "imported.expt"), check_format=False)[0]
        # The settings file rounds to 6 or 7 significant digits.
        self.assertGeometryIsTheTruth(e, 1e-4)
        self.assertEqual(e.scan.get_oscillation(), tuple(self.truth["oscillation"]))
        self.assertEqual(e.detector[0].get_trusted_range(), (-0.5, 11809.5))

    def test_control_overrides_without_a_description_move_later_sweeps(self):
        """What the description mends: with file 6 missing and the angles given as
        an override, DIALS starts the second sweep at the first one's start."""
        from dxtbx.model.experiment_list import ExperimentList

        d, truth = convert(self.scratch.name, "gap", remove=(6,))
        start, width = truth["oscillation"]
        run = subprocess.run(["dials.import", *self.files(d),
                              f"geometry.scan.oscillation={start},{width}"],
                             cwd=d, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        sweeps = ExperimentList.from_file(os.path.join(d, "imported.expt"), check_format=False)
        self.assertEqual([e.scan.get_image_range() for e in sweeps], [(1, 5), (7, FRAMES)])
        self.assertNotAlmostEqual(sweeps[1].scan.get_oscillation()[0], start + 6 * width)
        self.assertEqual(sweeps[1].scan.get_oscillation()[0], start)


if __name__ == "__main__":
    unittest.main()
