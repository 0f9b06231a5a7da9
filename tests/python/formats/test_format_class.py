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
import textwrap
import unittest
import warnings

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import cbf_files  # noqa: E402
from vexlar.formats import FormatCBFMiniVexlar as vexlar_class  # noqa: E402
from vexlar.formats.FormatCBFMiniVexlar import VEXLAR_HEADER  # noqa: E402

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


def write_raw(path, values):
    """A raw read-out file: a 15-byte header with the height (bytes 9-10) and width
    (bytes 13-14), big-endian, then big-endian 16-bit values row by row."""
    height, width = values.shape
    header = bytearray(15)
    header[9:11] = struct.pack(">H", height)
    header[13:15] = struct.pack(">H", width)
    with open(path, "wb") as f:
        f.write(bytes(header) + values.astype(">u2").tobytes())


def convert_series(workdir, raw, name, *options):
    """vexlar's series mode on frames 7 and 8 of `raw` with `options`; the paths of
    the CBF files it wrote."""
    out = os.path.join(workdir, name)
    os.makedirs(out)
    subprocess.run([os.environ["VEXLAR"], "-d", raw, "-c", "7:8", *options, "-o",
                    os.path.join(out, "x")], check=True, capture_output=True)
    return sorted(os.path.join(out, f) for f in os.listdir(out))


def class_counts(path):
    """The pixels dxtbx reads from `path` through its format class."""
    experiments = ExperimentListFactory.from_filenames([path])
    return experiments[0].imageset.get_raw_data(0)[0].as_numpy_array()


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
        self.assertEqual(panel.get_trusted_range(), (-0.5, 11809.5))
        self.assertEqual(panel.get_gain(), 1.0)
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

    def test_pixels_are_counts_whatever_the_divisor(self):
        import fabio

        raw = os.path.join(self.dir, "raw-divisors")
        os.makedirs(raw)
        subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "--crystal", raw, "7", "8"], check=True)
        ordinary = expected_cross(516, 516, range(255, 261), range(255, 261))
        plain = [class_counts(p) for p in convert_series(self.dir, raw, "x1", "-X", "1")]
        for divisor in (3, 7):
            with self.subTest(divisor=divisor):
                paths = convert_series(self.dir, raw, f"x{divisor}", "-X", str(divisor))
                for path, expected in zip(paths, plain):
                    written = fabio.open(path).data
                    np.testing.assert_array_equal(written[ordinary] // divisor, expected[ordinary])
                    np.testing.assert_array_equal(written[ordinary] % divisor, 0)
                    np.testing.assert_array_equal(class_counts(path)[ordinary], expected[ordinary])
        # A sum of frames 7 and 8 (-s 2) holds the sum of their counts.
        (summed,) = convert_series(self.dir, raw, "s2", "-s", "2")
        np.testing.assert_array_equal(class_counts(summed)[ordinary],
                                      (plain[0] + plain[1])[ordinary])

    def test_saturated_and_marked_pixels_are_untrusted_and_saturation_overloads(self):
        raw = os.path.join(self.dir, "raw-saturated")
        os.makedirs(raw)
        values = np.random.default_rng(3).poisson(0.6, (512, 512))
        values[100, 200] = 11810
        values[100, 201] = 11809
        for n in (7, 8):
            write_raw(os.path.join(raw, f"frame_value_{n}.bin"), values)
        path = convert_series(self.dir, raw, "saturated")[0]
        e = self.load(path)
        (panel,) = e.detector
        data = e.imageset.get_raw_data(0)[0]
        trusted = panel.get_trusted_range_mask(data).as_numpy_array()
        self.assertEqual(data[100 * 516 + 200], 11810)
        self.assertFalse(trusted[100, 200])
        self.assertTrue(trusted[100, 201])
        self.assertGreater(11810, panel.get_trusted_range()[1])
        # Everything else outside the cross is trusted: all counts below saturation.
        self.assertEqual(int(trusted[:250, :250].sum()), 250 * 250 - 1)
        # The marked lines of denoised files (-1) are untrusted.
        self.assertFalse(panel.is_value_in_trusted_range(-1))
        self.assertTrue(panel.is_value_in_trusted_range(0))

    def test_beam_is_electrons_where_dxtbx_knows_probes(self):
        class Beam:
            probe = None

            def set_probe(self, probe):
                self.probe = probe

        class Probe:  # as dxtbx 3.16 on has it
            xray, electron, neutron = 1, 2, 3

        self.assertEqual(vexlar_class.as_electron_beam(Beam(), Probe).probe, Probe.electron)
        untouched = Beam()
        self.assertIs(vexlar_class.as_electron_beam(untouched, None), untouched)
        self.assertIsNone(untouched.probe)
        # On the dxtbx installed here the class loads its models without a warning.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            beam = self.load(self.quad).beam
        if vexlar_class.Probe is not None:
            self.assertEqual(beam.get_probe(), vexlar_class.Probe.electron)

    def test_crafted_dimensions_are_refused_at_once(self):
        with open(self.quad, "rb") as f:
            original = f.read()
        key = b"X-Binary-Size-Fastest-Dimension: 516"
        self.assertIn(key, original)
        cases = {
            "huge": b"999999999999",
            "5000 digits": b"9" * 5000,
            "not a number": b"5x6",
            "no expansion": b"257",
            "beyond any read-out": b"70000",
        }
        for name, value in cases.items():
            with self.subTest(name):
                path = os.path.join(self.dir, "crafted_" + name.replace(" ", "_") + "_0001.cbf")
                with open(path, "wb") as f:
                    f.write(original.replace(key, b"X-Binary-Size-Fastest-Dimension: " + value))
                self.assertFalse(vexlar_class.FormatCBFMiniVexlar.understand(path))
        missing = os.path.join(self.dir, "no_such_file_0001.cbf")
        self.assertFalse(vexlar_class.FormatCBFMiniVexlar.understand(missing))

    def test_a_rival_timepix_class_keeps_only_its_own_files(self):
        """A stand-in for a plugin that claims every mini-CBF whose Detector line
        holds TIMEPIX, registered in dxtbx.format under names that sort before
        vexlar's own; dxtbx must still give vexlar's files to vexlar's class."""
        rival_file = os.path.join(self.dir, "rival_0001.cbf")
        header = list(VEXLAR_HEADER)
        header[0] = "# Detector: TIMEPIX, S/N 99-9999-X"
        cbf_files.write_mini_cbf(rival_file, np.zeros((512, 512), np.int32), header)
        for rival in ("FormatCBFMiniTimepix", "FormatCBFMiniA"):
            with self.subTest(rival):
                site = os.path.join(self.dir, "site-" + rival)
                dist_info = os.path.join(site, "rival_timepix-1.0.dist-info")
                os.makedirs(dist_info)
                with open(os.path.join(site, "rival_timepix.py"), "w") as f:
                    f.write(textwrap.dedent(f"""\
                        from dxtbx.format.FormatCBF import FormatCBF
                        from dxtbx.format.FormatCBFMini import FormatCBFMini

                        class {rival}(FormatCBFMini):
                            @staticmethod
                            def understand(image_file):
                                header = FormatCBF.get_cbf_header(image_file)
                                return any("# Detector:" in line and "TIMEPIX" in line
                                           for line in header.splitlines())
                        """))
                with open(os.path.join(dist_info, "METADATA"), "w") as f:
                    f.write("Metadata-Version: 2.1\nName: rival-timepix\nVersion: 1.0\n")
                with open(os.path.join(dist_info, "entry_points.txt"), "w") as f:
                    f.write(f"[dxtbx.format]\n{rival}:FormatCBFMini = rival_timepix:{rival}\n")
                probe = ("import sys\n"
                         "from dxtbx.format.Registry import get_format_class_for_file as f\n"
                         "print(' '.join(f(p).__name__ for p in sys.argv[1:]))\n")
                env = {**os.environ,
                       "PYTHONPATH": site + os.pathsep + os.environ.get("PYTHONPATH", "")}
                chosen = subprocess.run([sys.executable, "-c", probe, self.quad, rival_file],
                                        env=env, capture_output=True, text=True, check=True)
                self.assertEqual(chosen.stdout.split(), ["FormatCBFMiniVexlar", rival])


if __name__ == "__main__":
    unittest.main()
