# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-xds-inp --nxmx: the XDS.INP for an NXmx file of vexlar-nxmx, read through
XDS's HDF5 plugin durin, checked key by key against the file as h5py reads it.

Neither XDS nor durin is in Debian, so the mask is checked by durin's rule: durin
hands XDS a pixel as masked when one of bits 0-7 of pixel_mask is set (mask & 0xFF);
every other pixel the file marks untrusted must be left out by an UNTRUSTED_* line.

Run by CTest with VEXLAR_NXMX and VEXLAR_MAKE_SERIES naming the built programs and
PYTHONPATH holding the Python side.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import unittest

import h5py
import numpy as np
from xds_reading import excluded_by_xds, grown, parse_xds_inp

NXMX = os.environ["VEXLAR_NXMX"]
MAKE_SERIES = os.environ["VEXLAR_MAKE_SERIES"]
FRAMES = 12


def description(oscillation, start, untrusted, missing=()):
    """An experiment description of raw frames 1..FRAMES, one file each."""
    return {
        "format": "vexlar-experiment", "version": 1,
        "frames": {"template": "xtal_##.cbf", "first": 1, "last": FRAMES, "missing": list(missing),
                   "raw_first": 1, "raw_last": FRAMES, "sum": 1, "divisor": 3,
                   "readout": [512, 512]},
        "beam": {"wavelength": 0.02508, "voltage_kv": 200, "probe": "electron"},
        "detector": {"distance": 530.0, "beam_centre": [240.3, 272.8], "pixel_size": 0.055,
                     "saturation": 11810, "untrusted": untrusted},
        "goniometer": {"axis": [0.9396926, 0.3420201, 0.0], "start": start,
                       "oscillation": oscillation},
        "exposure": 0.05,
    }


# Regions of every shape, one across the chip cross, one past the last pixel.
REGIONS = [{"circle": [240.3, 272.8, 12]},
           {"rectangle": [240.3, 267.8, 600, 277.8]},
           {"polygon": [[30, 40], [90, 45], [60, 110], [45, 70], [20, 95]]},
           {"polygon": [[400, 400], [450, 410], [430, 460]]},
           {"pixel": [17, 300]}]


def xds_inp(*args, cwd):
    return subprocess.run([sys.executable, "-m", "vexlar.xds.xds_inp", *args], cwd=cwd,
                          capture_output=True, text=True)


class NxmxXdsInp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-xds-nxmx-")
        d = cls.dir = cls.scratch.name
        os.makedirs(os.path.join(d, "raw"))
        os.makedirs(os.path.join(d, "xds"))
        subprocess.run([MAKE_SERIES, "--crystal", os.path.join(d, "raw"), "1", str(FRAMES)],
                       check=True, capture_output=True)
        for n in (5, 6, 9):
            os.remove(os.path.join(d, "raw", f"frame_value_{n}.bin"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def convert(self, name, described, *options):
        """vexlar-nxmx of the raw frames with description `described` (and `options`)
        into DIR/NAME_master.h5; returns its path and that of the description."""
        path = os.path.join(self.dir, name + ".vexlar.json")
        with open(path, "w") as f:
            json.dump(described, f)
        nxs = os.path.join(self.dir, name + "_master.h5")
        subprocess.run([NXMX, "-e", path, "-d", "raw", *options, "-o", nxs], cwd=self.dir,
                       check=True, capture_output=True)
        return nxs, path

    def check_against_the_file(self, nxs, text):
        """Every key of the XDS.INP `text` (written into DIR/xds) against the file."""
        entries = parse_xds_inp(text)
        keys = {}
        for key, values in entries:
            keys.setdefault(key, values)
        with h5py.File(nxs, "r") as f:
            data = f["/entry/data/data"]
            count, height, width = data.shape
            never_written = [k + 1 for k in range(count) if np.all(data[k] == -1)]
            detector = f["/entry/instrument/detector"]
            mask = detector["pixel_mask"][()]
            conversion = f["/entry/conversion"]
            cap = 11810 * int(conversion["frames_summed"][()]) * \
                int(conversion["long_pixel_divisor"][()])
            missing = list(conversion["missing_frames"][()])
            omega = f["/entry/sample/transformations/omega"]
            angles = omega[()]
            axis = np.array(omega.attrs["vector"], dtype=float)
            wavelength = float(f["/entry/instrument/beam/incident_wavelength"][()])
            distance = float(detector["distance"][()])
            centre = float(detector["beam_center_x"][()]), float(detector["beam_center_y"][()])
            pixel = float(detector["x_pixel_size"][()])
        # durin opens TEMPLATE with '??????.h5' read as 'master.h5'.
        template = keys["NAME_TEMPLATE_OF_DATA_FRAMES"][0]
        self.assertTrue(template.endswith("_??????.h5"), template)
        master = os.path.join(self.dir, "xds", template.replace("??????.h5", "master.h5"))
        self.assertTrue(os.path.samefile(master, nxs))
        self.assertEqual(keys["LIB"], ["durin-plugin.so"])
        self.assertEqual(keys["DATA_RANGE"], ["1", str(count)])
        excluded = sorted(int(a) for key, (a, b) in [e for e in entries
                                                     if e[0] == "EXCLUDE_DATA_RANGE"]
                          for a in range(int(a), int(b) + 1))
        self.assertEqual(excluded, never_written)
        self.assertEqual(excluded, missing)
        self.assertEqual(float(keys["OVERLOAD"][0]), cap)
        self.assertEqual(keys["MINIMUM_VALID_PIXEL_VALUE"], ["0"])
        self.assertEqual((int(keys["NX"][0]), int(keys["NY"][0])), (width, height))
        self.assertEqual(float(keys["QX"][0]), pixel)
        self.assertAlmostEqual(float(keys["ORGX"][0]), centre[0] + 0.5, places=2)
        self.assertAlmostEqual(float(keys["ORGY"][0]), centre[1] + 0.5, places=2)
        self.assertEqual(float(keys["DETECTOR_DISTANCE"][0]), distance)
        self.assertAlmostEqual(float(keys["X-RAY_WAVELENGTH"][0]), wavelength, places=6)
        # XDS's frame is the NeXus frame turned half a turn about z; a falling angle
        # is the forward turn about the reversed axis.
        step = float(angles[1] - angles[0])
        turn = np.sign(step)
        self.assertAlmostEqual(float(keys["OSCILLATION_RANGE"][0]), abs(step), places=9)
        self.assertAlmostEqual(float(keys["STARTING_ANGLE"][0]), turn * angles[0], places=9)
        np.testing.assert_allclose([float(v) for v in keys["ROTATION_AXIS"]],
                                   turn * np.array([-axis[0], -axis[1], axis[2]]), atol=1e-6)
        # The electron-diffraction settings.
        self.assertEqual(keys["SENSOR_THICKNESS"], ["0.0"])
        self.assertEqual(keys["FRACTION_OF_POLARIZATION"], ["0.5"])
        for key in ("REFINE(IDXREF)", "REFINE(INTEGRATE)", "REFINE(CORRECT)"):
            self.assertNotIn("DISTANCE", keys[key])
        # The mask: durin's bits and the UNTRUSTED_* lines leave out every pixel the
        # file marks (test_untrusted_cover.py holds the shapes to what DIALS masks),
        # and besides at most a ring of pixels around the regions.
        by_durin = (mask & 0xFF) != 0
        marked = mask != 0
        least = by_durin | excluded_by_xds(entries, width, height, strict=True)
        most = by_durin | excluded_by_xds(entries, width, height, strict=False)
        self.assertEqual(int(np.count_nonzero(marked & ~least)), 0)
        self.assertLessEqual(int(np.count_nonzero(most & ~marked)),
                             int(np.count_nonzero(grown(marked & ~by_durin) & ~marked)))
        return marked & ~by_durin

    def test_keys_and_mask_against_the_file(self):
        cases = [("forward", description(0.25, 0.0, REGIONS), ()),
                 ("backward", description(-0.3, 5.0, REGIONS[2:]), ()),
                 ("summed", description(0.25, -2.0, REGIONS[:1]), ("-s", "2"))]
        for name, described, options in cases:
            with self.subTest(name):
                nxs, _ = self.convert(name, described, *options)
                done = xds_inp("--nxmx", nxs, "-o", os.path.join("xds", f"{name}.INP"),
                               cwd=self.dir)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(os.path.join(self.dir, "xds", f"{name}.INP")) as f:
                    text = f.read()
                beyond = self.check_against_the_file(nxs, text)
                # The control: durin alone hands XDS the regions' pixels as valid.
                self.assertGreater(int(np.count_nonzero(beyond)), 0)

    def test_description_gives_the_same_geometry(self):
        files = {}
        for name, options in (("described", ()), ("described-s3", ("-s", "3"))):
            with self.subTest(name):
                nxs, path = files[name] = self.convert(name, description(0.25, 0.0, REGIONS),
                                                       *options)
                alone = xds_inp("--nxmx", nxs, cwd=self.dir)
                with_it = xds_inp("--nxmx", nxs, "--experiment", path, cwd=self.dir)
                self.assertEqual(with_it.returncode, 0, with_it.stderr)
                self.assertEqual(parse_xds_inp(with_it.stdout), parse_xds_inp(alone.stdout))
        # A description of another start, or of other raw frames, is refused.
        nxs, _ = files["described"]
        shorter = description(0.25, 0.0, REGIONS)
        shorter["frames"].update(last=FRAMES - 1, raw_last=FRAMES - 1)
        for name, other in (("shifted", description(0.25, 3.0, REGIONS)), ("shorter", shorter)):
            with self.subTest(name):
                with open(os.path.join(self.dir, name + ".json"), "w") as f:
                    json.dump(other, f)
                refused = xds_inp("--nxmx", nxs, "--experiment", name + ".json", cwd=self.dir)
                self.assertEqual(refused.returncode, 1)
                self.assertIn("another range", refused.stderr)

    def test_plugin_path_and_comments(self):
        nxs, _ = self.convert("plugin", description(0.25, 0.0, []))
        deflated, _ = self.convert("deflated", description(0.25, 0.0, []), "-z", "deflate")
        os.makedirs(os.path.join(self.dir, "plugins"), exist_ok=True)
        plugin = os.path.join(self.dir, "plugins", "durin-plugin.so")
        open(plugin, "w").close()
        # A relative path is taken from the working directory and written absolute, as
        # XDS runs in the XDS.INP's folder; a path to nothing is refused.
        done = xds_inp("--nxmx", nxs, "--lib", "plugins/durin-plugin.so", "-o", "xds/P.INP",
                       cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.dir, "xds", "P.INP")) as f:
            text = f.read()
        self.assertEqual(dict(parse_xds_inp(text))["LIB"], [plugin])
        refused = xds_inp("--nxmx", nxs, "--lib", "plugins/none.so", cwd=self.dir)
        self.assertEqual((refused.returncode, refused.stderr),
                         (1, "vexlar-xds-inp: --lib plugins/none.so: No such file or directory: "
                             "give the path of durin's plugin (durin-plugin.so)\n"))
        # The comments speak of the file, not of vexlar's options or of a description;
        # bitshuffle/LZ4 frames (the default) name the filter durin's HDF5 needs.
        comments = [line.split("!", 1)[1] for line in text.splitlines() if "!" in line]
        for words in ("-X", "-s ", "description"):
            self.assertFalse([c for c in comments if words in c], (words, comments))
        self.assertIn("HDF5_PLUGIN_PATH", text)
        self.assertNotIn("HDF5_PLUGIN_PATH", xds_inp("--nxmx", deflated, cwd=self.dir).stdout)

    def test_refusals_are_one_line(self):
        nxs, path = self.convert("refused", description(0.25, 0.0, []))
        plain = os.path.join(self.dir, "refused.nxs")
        os.rename(nxs, plain)
        cases = [(["--nxmx", plain], "_master.h5"),
                 (["--nxmx", path.replace(".vexlar.json", "_none_master.h5")], "No such file"),
                 (["--nxmx", path], "refused.vexlar.json")]
        for args, reason in cases:
            with self.subTest(args[-1]):
                done = xds_inp(*args, "-o", "xds/REFUSED.INP", cwd=self.dir)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "xds", "REFUSED.INP")))


if __name__ == "__main__":
    unittest.main()
