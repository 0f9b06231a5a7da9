# SPDX-License-Identifier: BSD-3-Clause
"""The dxtbx format class on files vexlar writes, and on CBF files it did not write.

Run by CTest with VEXLAR and VEXLAR_MAKE_SERIES naming the built programs and
PYTHONPATH holding the format class and its metadata.
"""

from __future__ import annotations

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cbf_files  # noqa: E402
from vexlar_dxtbx.FormatCBFMiniVexlar import VEXLAR_HEADER  # noqa: E402

from dxtbx.format.Registry import get_format_class_for_file  # noqa: E402
from dxtbx.model.experiment_list import ExperimentListFactory  # noqa: E402


def convert_one(workdir, width, height, name):
    """One generated read-out of width x height converted by vexlar -f; its path."""
    raw = os.path.join(workdir, "raw-" + name)
    os.makedirs(raw)
    subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "-w", str(width), "-h", str(height), raw,
                    "7", "7"], check=True)
    out = os.path.join(workdir, name)
    subprocess.run([os.environ["VEXLAR"], "-f", os.path.join(raw, "frame_value_7.bin"), "-o", out],
                   check=True, capture_output=True)
    return out


def expected_cross(width, height, columns, rows):
    """A mask of width x height (True = good) without the given expanded lines."""
    mask = np.ones((height, width), dtype=bool)
    mask[:, list(columns)] = False
    mask[list(rows), :] = False
    return mask


def panel_mask(panel):
    width, height = panel.get_image_size()
    mask = np.ones((height, width), dtype=bool)
    for x0, y0, x1, y1 in panel.get_mask():
        mask[y0:y1, x0:x1] = False
    return mask


class FormatClass(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-format-")
        cls.dir = cls.scratch.name
        cls.quad = convert_one(cls.dir, 512, 512, "quad_0007.cbf")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def load(self, path):
        experiments = ExperimentListFactory.from_filenames([path])
        self.assertEqual(len(experiments), 1)
        return experiments[0]

    def test_quad_file_is_modelled_as_vexlar_writes_it(self):
        self.assertEqual(get_format_class_for_file(self.quad).__name__, "FormatCBFMiniVexlar")
        e = self.load(self.quad)
        (panel,) = e.detector
        self.assertEqual(panel.get_image_size(), (516, 516))
        self.assertEqual(panel.get_pixel_size(), (0.055, 0.055))
        self.assertEqual(panel.get_fast_axis(), (1.0, 0.0, 0.0))
        self.assertEqual(panel.get_slow_axis(), (0.0, -1.0, 0.0))
        self.assertEqual(panel.get_trusted_range(), (-1.0, 35430.0))
        self.assertEqual(panel.get_gain(), 3.0)
        cross = range(255, 261)
        np.testing.assert_array_equal(panel_mask(panel), expected_cross(516, 516, cross, cross))
        self.assertAlmostEqual(e.beam.get_wavelength(), 0.02508)
        self.assertEqual(e.beam.get_polarization_fraction(), 0.5)
        self.assertEqual(e.beam.get_sample_to_source_direction(), (0.0, 0.0, 1.0))
        self.assertEqual(e.goniometer.get_rotation_axis(), (1.0, 0.0, 0.0))
        # The placeholder scan is numbered from the file name: file 7 covers 6-7 degrees.
        self.assertEqual(e.scan.get_image_range(), (7, 7))
        self.assertEqual(e.scan.get_oscillation(), (6.0, 1.0))
        # The pixels dxtbx reads are those in the file.
        data = e.imageset.get_raw_data(0)[0].as_numpy_array()
        self.assertEqual(data.shape, (516, 516))

    def test_export_bitmaps_draws_a_frame_without_a_display(self):
        out = os.path.join(self.dir, "png")
        os.makedirs(out)
        subprocess.run(["dials.export_bitmaps", self.quad, "output.directory=" + out],
                       check=True, capture_output=True, env={**os.environ, "DISPLAY": ""})
        with open(os.path.join(out, "image0007.png"), "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", head[16:24]), (516, 516))

    def test_other_expanded_sizes_mask_their_own_long_lines(self):
        # 256 read-out lines hold one long line (255), 300 hold two (255 and 256).
        path = convert_one(self.dir, 256, 300, "small_0001.cbf")
        (panel,) = self.load(path).detector
        self.assertEqual(panel.get_image_size(), (258, 304))
        np.testing.assert_array_equal(
            panel_mask(panel), expected_cross(258, 304, range(255, 258), range(255, 261))
        )
        plain = convert_one(self.dir, 100, 120, "plain_0001.cbf")
        (panel,) = self.load(plain).detector
        self.assertEqual(panel.get_image_size(), (100, 120))
        self.assertEqual(len(panel.get_mask()), 0)

    def test_files_vexlar_did_not_write_keep_their_own_classes(self):
        data = np.zeros((516, 516), dtype=np.int32)
        other_detector = ("# Detector: PILATUS 300K, S/N 3-0101",) + VEXLAR_HEADER[1:] + (
            "# Start_angle 0.0000 deg.",
            "# Angle_increment 0.1000 deg.",
        )
        timepix_elsewhere = list(VEXLAR_HEADER)
        timepix_elsewhere[0] = "# Detector: TIMEPIX, S/N 99-9999-X"
        cases = {
            "pilatus": (data, other_detector, "PILATUS_1.2", "FormatCBFMiniPilatus"),
            "other timepix": (data, timepix_elsewhere, "PILATUS_1.2", "FormatCBFMini"),
            "extra header line": (data, VEXLAR_HEADER + ("# Start_angle 0 deg.",), "PILATUS_1.2",
                                  "FormatCBFMini"),
            "other convention": (data, VEXLAR_HEADER, "SLS_1.0", "FormatCBFMini"),
            # 257 is no expanded size: a long line always becomes three.
            "not an expansion": (np.zeros((516, 257), np.int32), VEXLAR_HEADER, "PILATUS_1.2",
                                 "FormatCBFMini"),
        }
        for name, (pixels, header, convention, expected) in cases.items():
            with self.subTest(name):
                path = os.path.join(self.dir, name.replace(" ", "_") + "_0001.cbf")
                cbf_files.write_mini_cbf(path, pixels, header, convention)
                self.assertEqual(get_format_class_for_file(path).__name__, expected)


if __name__ == "__main__":
    unittest.main()
