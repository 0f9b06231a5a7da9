# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-xds-inp on a converted crystal series: the XDS.INP it writes is read by
iotbx's XDS.INP reader and opens the frames through dxtbx.

Run by CTest with VEXLAR and VEXLAR_MAKE_SERIES naming the built programs and
PYTHONPATH holding the format class and its metadata.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import unittest

from vexlar.description import experiment
from vexlar.xds import xds_inp
from xds_reading import parse_xds_inp

from dxtbx.serialize.xds import to_imageset
from iotbx.xds.xds_inp import reader

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                "description"))
from test_experiment import log_bytes  # noqa: E402


class XdsInp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-xds-")
        d = cls.dir = cls.scratch.name
        os.makedirs(os.path.join(d, "raw"))
        os.makedirs(os.path.join(d, "cbf"))
        truth = os.path.join(d, "truth.json")
        subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "--crystal", "--truth", truth,
                        os.path.join(d, "raw"), "1", "12"], check=True)
        with open(truth) as f:
            cls.truth = json.load(f)
        # Absolute names, so that the template holds wherever XDS runs.
        run = subprocess.run([os.environ["VEXLAR"], "-v", "-d", os.path.join(d, "raw"), "-c",
                              "1:12", "-o", os.path.join(d, "cbf", "xtal")],
                             check=True, capture_output=True, text=True)
        cls.log = os.path.join(d, "vexlar.log")
        with open(cls.log, "w") as f:
            f.write(run.stdout)
        cls.xds_dir = os.path.join(d, "xds")
        os.makedirs(cls.xds_dir)
        subprocess.run([sys.executable, "-m", "vexlar.xds.xds_inp", cls.log,
                        "--distance", "530", "--axis", "0.9396926,0.3420201,0",
                        "--oscillation", "0.25", "-o", os.path.join(cls.xds_dir, "XDS.INP")],
                       check=True)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_reader_sees_the_detector_the_range_and_the_beam(self):
        inp = reader()
        inp.read_file(os.path.join(self.xds_dir, "XDS.INP"))
        self.assertEqual((inp.nx, inp.ny, inp.px, inp.py), (516, 516, 0.055, 0.055))
        self.assertEqual((inp.minimum_valid_pixel_value, inp.overload), (0, 35430))
        self.assertEqual(sorted(inp.untrusted_rectangle), [[0, 517, 255, 262], [255, 262, 0, 517]])
        self.assertEqual(list(inp.data_range), [1, 12])
        self.assertEqual(inp.name_template_of_data_frames[0],
                         os.path.join(self.dir, "cbf", "xtal_??.cbf"))
        self.assertAlmostEqual(inp.xray_wavelength, experiment.electron_wavelength(200), 6)
        self.assertEqual(inp.detector_distance, 530.0)
        self.assertEqual(inp.oscillation_range, 0.25)
        for got, want in zip(inp.rotation_axis, (0.9396926, -0.3420201, 0.0)):
            self.assertAlmostEqual(got, want, places=5)
        # The brightest pixel is the unscattered beam: ORGX/ORGY within half a read-out
        # pixel of the truth, in XDS's coordinates (DIALS's + 0.5).
        true_x, true_y = self.truth["beam_centre_px"]
        self.assertLessEqual(abs(inp.orgx - (true_x + 0.5)), 0.5)
        self.assertLessEqual(abs(inp.orgy - (true_y + 0.5)), 0.5)

    def test_dxtbx_opens_the_frames_it_names(self):
        cwd = os.getcwd()
        os.chdir(self.xds_dir)
        try:
            imageset = to_imageset("XDS.INP")
        finally:
            os.chdir(cwd)
        self.assertEqual(len(imageset), 12)
        self.assertEqual(imageset.get_format_class().__name__, "FormatCBFMiniVexlar")
        self.assertEqual(imageset.get_detector()[0].get_image_size(), (516, 516))

    def test_names_and_beam_positions_follow_vexlar(self):
        cases = [("run", 100, "run_???.cbf"), ("run_", 9, "run_?.cbf"), ("a/b", 1000, "a/b_????.cbf")]
        for output, last, template in cases:
            self.assertEqual(xds_inp.name_template(output, last), template)
        # Read-out 240 is ordinary (centre 240.5); 255 and 256 are long (expanded
        # 255-257 and 258-260); 268 lies past the cross (272.5).
        for readout, centre in [(240, 240.5), (255, 256.5), (256, 259.5), (268, 272.5)]:
            self.assertEqual(xds_inp.geometry.expanded_centre(readout), centre)

    def test_names_xds_cannot_read_are_refused(self):
        # XDS splits a value at a blank and takes '!' for a comment: such a name in a
        # template or the LIB= line would name another file.
        for template in ("a b_???.cbf", "r!1_???.cbf", "r=1_??.cbf", "r?x_??.cbf", "t\tx_?.cbf"):
            with self.subTest(template):
                with self.assertRaisesRegex(xds_inp.Refusal, "^XDS cannot read the file names"):
                    xds_inp.check_template(template)
        self.assertEqual(xds_inp.check_template("r#1_???.cbf"), "r#1_???.cbf")
        for name in ("my durin/durin-plugin.so", "d!x.so"):
            library = os.path.join(self.dir, name)
            os.makedirs(os.path.dirname(library), exist_ok=True)
            open(library, "w").close()
            with self.subTest(library):
                out = os.path.join(self.dir, "lib.INP")
                done = subprocess.run([sys.executable, "-m", "vexlar.xds.xds_inp", "--nxmx",
                                       os.path.join(self.dir, "x_master.h5"), "--lib", library,
                                       "-o", out], capture_output=True, text=True)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr, f"vexlar-xds-inp: --lib {library}: XDS cannot read "
                                 "a path that holds a blank, '!', '?', '=' or a control "
                                 "character; make a symlink of a plain name to the plugin\n")
                self.assertFalse(os.path.exists(out))

    def test_log_of_a_quiet_run_is_refused(self):
        with self.assertRaises(xds_inp.LogError):
            xds_inp.read_log("---> Timepix converting files 1 to 12\n")


def tool(module, *args, cwd):
    return subprocess.run([sys.executable, "-m", module, *args], cwd=cwd, capture_output=True,
                          text=True)


class OneMeaning(unittest.TestCase):
    """The geometry options mean the same to vexlar-xds-inp's log road as to
    vexlar-experiment: --oscillation is per raw frame in both."""

    def test_the_log_road_writes_what_the_description_road_writes(self):
        options = ["--distance", "530", "--axis-angle", "20", "--oscillation", "0.25",
                   "--start", "-5"]
        with tempfile.TemporaryDirectory(prefix="vexlar-xds-meaning-") as d:
            os.makedirs(os.path.join(d, "cbf"))
            # 100 raw frames summed by ten (-s 10): files of 2.5 deg.
            with open(os.path.join(d, "vexlar.log"), "wb") as f:
                f.write(log_bytes(1, 100, 10))
            by_log = tool("vexlar.xds.xds_inp", "vexlar.log", *options, "-o", "log.INP", cwd=d)
            self.assertEqual(by_log.returncode, 0, by_log.stderr)
            described = tool("vexlar.description.command", "vexlar.log", *options, cwd=d)
            self.assertEqual(described.returncode, 0, described.stderr)
            by_description = tool("vexlar.xds.xds_inp", "--experiment", "cbf/xtal.vexlar.json",
                                  "-o", "described.INP", cwd=d)
            self.assertEqual(by_description.returncode, 0, by_description.stderr)
            entries = []
            for name in ("log.INP", "described.INP"):
                with open(os.path.join(d, name)) as f:
                    entries.append(parse_xds_inp(f.read()))
            self.assertEqual(entries[0], entries[1])
            keys = dict(entries[0])
            self.assertEqual(keys["OSCILLATION_RANGE"], ["2.5"])
            self.assertEqual(keys["STARTING_ANGLE"], ["-5"])
            self.assertEqual(keys["DATA_RANGE"], ["1", "10"])
            # A whole run's turn given per raw frame is refused by both alike.
            turned = [o if o != "0.25" else "25" for o in options]
            refusals = [tool("vexlar.xds.xds_inp", "vexlar.log", *turned, cwd=d),
                        tool("vexlar.description.command", "vexlar.log", *turned, "-o", "-",
                             cwd=d)]
            for done in refusals:
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
            self.assertEqual(*(r.stderr.split(": ", 1)[1] for r in refusals))
            self.assertIn("through 2500 deg", refusals[0].stderr)
            self.assertIn("is it the whole run's turn (0.25 deg per raw frame)?",
                          refusals[0].stderr)


if __name__ == "__main__":
    unittest.main()
