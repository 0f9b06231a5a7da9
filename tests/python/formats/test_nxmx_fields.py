# SPDX-License-Identifier: BSD-3-Clause
"""The fields of vexlar-nxmx's file that vexlar's readers take, altered one at a time:
each is checked as the description's rules check the key it stands for
(vexlar.formats.nxmx_file), and vexlar-xds-inp --nxmx and vexlar-look both refuse the
file in one line naming the field and the reason, with status 1 and no traceback.

Run by CTest with VEXLAR, VEXLAR_MAKE_SERIES and VEXLAR_NXMX naming the built
programs.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import nxmx_files  # noqa: E402
from nxmx_files import set_attribute, set_field  # noqa: E402

CONVERSION = "/entry/conversion"
DETECTOR = "/entry/instrument/detector"
OMEGA = "/entry/sample/transformations/omega"
FRAMES = 4

# Each case: the edit, and the start of the reason the readers give after the field.
CASES = {
    f"{CONVERSION}/frames_summed": (set_field(f"{CONVERSION}/frames_summed", 0),
                                    "expected a whole number in 1..65535 (holds 0)"),
    f"{CONVERSION}/long_pixel_divisor": (set_field(f"{CONVERSION}/long_pixel_divisor", 0),
                                         "expected a whole number in 1..32767 (holds 0)"),
    f"{CONVERSION}/long_pixel_divisor ": (set_field(f"{CONVERSION}/long_pixel_divisor", 256),
                                          "expected a divisor whose low 8 bits are not all 0"),
    f"{CONVERSION}/frames_summed  ": (set_field(f"{CONVERSION}/frames_summed", 1.0, np.float64),
                                      "expected a whole number"),
    f"{CONVERSION}/frames_summed   ": (set_field(f"{CONVERSION}/frames_summed", None), "missing"),
    "/entry/instrument/beam/incident_wavelength": (
        set_field("/entry/instrument/beam/incident_wavelength", 0.0),
        "expected a number above 0 and at most 10"),
    "/entry/instrument/beam/incident_wavelength ": (
        set_field("/entry/instrument/beam/incident_wavelength", np.nan), "expected a number"),
    f"{DETECTOR}/distance": (set_field(f"{DETECTOR}/distance", -530.0), "expected a number above 0"),
    f"{DETECTOR}/beam_center_x": (set_field(f"{DETECTOR}/beam_center_x", np.inf),
                                  "expected a number in -100000..100000"),
    f"{DETECTOR}/x_pixel_size": (set_field(f"{DETECTOR}/x_pixel_size", 0.0),
                                 "expected a number above 0"),
    f"{DETECTOR}/saturation_value": (set_field(f"{DETECTOR}/saturation_value", 0),
                                     "expected a whole number in 1..11810 (holds 0)"),
    f"{DETECTOR}/saturation_value ": (set_field(f"{DETECTOR}/saturation_value", 2**40),
                                      "expected a whole number in 1..11810"),
    f"{OMEGA}@vector": (set_attribute(OMEGA, "vector", np.zeros(3)),
                        "expected a vector of length at least 0.000001"),
    f"{OMEGA}": (set_field(OMEGA, np.arange(FRAMES + 1) * 0.25), f"expected {FRAMES} angles"),
    f"{OMEGA}_end": (lambda f: set_field(f"{OMEGA}_end", f[OMEGA][()])(f),
                     "expected a number that is not 0: a rotation series turns"),
    f"{DETECTOR}/pixel_mask": (set_field(f"{DETECTOR}/pixel_mask", np.zeros((4, 4))),
                               "expected 516 rows of 516 whole numbers"),
    "/entry/conversion/frame_checksums": (
        set_field("/entry/conversion/frame_checksums", np.zeros(FRAMES - 1), np.uint32),
        f"expected one CRC-32 (0 to 4294967295) for each of the {FRAMES} frames"),
    "/entry/source/probe": (set_field("/entry/source/probe", b"neutron"),
                            'expected "electron" or "x-ray"'),
}

READERS = {
    "vexlar-xds-inp": lambda path, out: [sys.executable, "-m", "vexlar.xds.xds_inp", "--nxmx",
                                         path, "-o", os.path.join(out, "XDS.INP")],
    "vexlar-look": lambda path, out: [sys.executable, "-m", "vexlar.look.command", "-q", path,
                                      "-o", out],
}


class AlteredFields(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-nxmx-fields-")
        d = cls.dir = cls.scratch.name
        intact = nxmx_files.write_run(d, "intact", FRAMES)
        cls.intact = nxmx_files.with_checksums(intact, os.path.join(d, "run_master.h5"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def read(self, reader, path, name):
        out = os.path.join(self.dir, f"{reader}-{name}")
        os.makedirs(out, exist_ok=True)
        return subprocess.run(READERS[reader](path, out), capture_output=True, text=True,
                              timeout=120)

    def test_the_intact_file_is_read(self):
        for reader in READERS:
            with self.subTest(reader):
                done = self.read(reader, self.intact, "intact")
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_every_altered_field_is_refused_by_name(self):
        for number, (field, (edit, reason)) in enumerate(CASES.items()):
            field = field.strip()
            path = nxmx_files.edited(self.intact, os.path.join(self.dir, f"c{number}_master.h5"),
                                     edit)
            for reader in READERS:
                with self.subTest(field=field, reader=reader):
                    done = self.read(reader, path, str(number))
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(f"{path}: {field}: {reason}", done.stderr)
                    self.assertFalse(os.path.exists(os.path.join(self.dir, f"{reader}-{number}",
                                                                 "XDS.INP")))


if __name__ == "__main__":
    unittest.main()
