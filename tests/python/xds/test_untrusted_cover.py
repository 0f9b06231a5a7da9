# SPDX-License-Identifier: BSD-3-Clause
"""XDS's untrusted pixels cover DIALS's mask, pixel for pixel, on both routes, in few
lines: a table of regions, each described once, read

- by DIALS: the format class's panel mask of the CBF files beside the description
  (dxtbx), and the NXmx file's pixel_mask that vexlar-nxmx writes from the same
  description (which stock DIALS reads as its mask), which must agree;
- by XDS: the UNTRUSTED_* lines of vexlar-xds-inp --experiment (the CBF route) and
  --nxmx (with durin's own mask, pixel_mask & 0xFF), rasterised by XDS's rule
  (tests/python/support/xds_reading.py): a centre on an ellipse's or a
  quadrilateral's edge counted as kept when asking for the cover, as left out when
  counting what XDS leaves out beyond DIALS's mask.

Run by CTest with VEXLAR, VEXLAR_NXMX and VEXLAR_MAKE_SERIES naming the built programs
and PYTHONPATH holding the package.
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

import test_xds_nxmx
from vexlar.detector import counts

from dxtbx.model.experiment_list import ExperimentListFactory

FRAMES = 2
# (case, regions): a beam stop's disc, its arm along a row or turned, both together,
# polygons convex and not, a pixel, regions past the image and across the chip cross.
CASES = [
    ("disc", [{"circle": [240.3, 272.8, 12]}]),
    ("small disc", [{"circle": [100.7, 50.2, 3.3]}]),
    ("disc and arm along a row", [{"circle": [240.5, 272.5, 12]},
                                  {"rectangle": [240, 269, 516, 276]}]),
    ("turned arm", [{"polygon": [[240, 266], [516, 166], [516, 180], [243, 279]]}]),
    ("disc and turned arm", [{"circle": [240.5, 272.5, 14]},
                             {"polygon": [[240, 266], [516, 166], [516, 180], [243, 279]]}]),
    ("triangle", [{"polygon": [[400, 400], [450, 410], [430, 460]]}]),
    ("concave polygon", [{"polygon": [[30, 40], [90, 45], [60, 110], [45, 70], [20, 95]]}]),
    ("pixel and rectangle of fractions", [{"pixel": [17, 300]},
                                          {"rectangle": [10.5, 20.2, 30, 40]}]),
    ("across the cross and past the edge", [{"rectangle": [240.3, 267.8, 600, 277.8]},
                                            {"circle": [510, 10, 9.5]}]),
]
# The most lines a case may take beyond its regions' count: a concave polygon is
# written as the convex pieces it splits into.
EXTRA_LINES = {"concave polygon": 4}


def description(regions):
    """The description of the converted raw frames 1..FRAMES with `regions`."""
    described = test_xds_nxmx.description(0.25, 0.0, regions)
    described["frames"].update(template="xtal_#.cbf", last=FRAMES, raw_last=FRAMES)
    return described


def xds_inp(*args, cwd):
    done = subprocess.run([sys.executable, "-m", "vexlar.xds.xds_inp", *args], cwd=cwd,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return parse_xds_inp(done.stdout)


def untrusted_count(entries):
    return sum(1 for key, _ in entries if key.startswith("UNTRUSTED_"))


class Cover(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-xds-cover-")
        d = cls.dir = cls.scratch.name
        for sub in ("raw", "cbf"):
            os.makedirs(os.path.join(d, sub))
        subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "--crystal", "raw", "1", str(FRAMES)],
                       cwd=d, check=True, capture_output=True)
        subprocess.run([os.environ["VEXLAR"], "-v", "-d", "raw", "-c", f"1:{FRAMES}", "-o",
                        "cbf/xtal"], cwd=d, check=True, capture_output=True)
        cls.figures = {}

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()
        # The figures for docs/processing.md: lines, and pixels left out beyond DIALS's
        # mask, of the CBF route and of the NXmx route.
        for case, (lines, excess, nxmx_lines, nxmx_excess) in cls.figures.items():
            print(f"| {case} | {lines}, {excess} | {nxmx_lines}, {nxmx_excess} |", file=sys.stderr)

    def case_dir(self, index, regions):
        """A folder with links to the CBF files and the description of `regions`."""
        d = os.path.join(self.dir, f"case{index}")
        os.makedirs(d)
        for n in range(1, FRAMES + 1):
            os.symlink(os.path.join(self.dir, "cbf", f"xtal_{n}.cbf"),
                       os.path.join(d, f"xtal_{n}.cbf"))
        with open(os.path.join(d, "xtal.vexlar.json"), "w") as f:
            json.dump(description(regions), f)
        return d

    def test_xds_leaves_out_every_pixel_dials_masks(self):
        for index, (case, regions) in enumerate(CASES):
            with self.subTest(case):
                d = self.case_dir(index, regions)
                # DIALS on the CBF route: the class's panel mask (True: trusted).
                (e,) = ExperimentListFactory.from_filenames([os.path.join(d, "xtal_1.cbf")])
                (panel,) = e.detector
                width, height = panel.get_image_size()
                trusted = panel.get_untrusted_rectangle_mask().as_numpy_array()
                dials = ~trusted.reshape(height, width)
                # DIALS on the NXmx route: the file's pixel_mask.
                nxs = os.path.join(d, "x_master.h5")
                subprocess.run([os.environ["VEXLAR_NXMX"], "-e",
                                os.path.join(d, "xtal.vexlar.json"), "-d", "raw", "-o", nxs],
                               cwd=self.dir, check=True, capture_output=True)
                with h5py.File(nxs, "r") as f:
                    mask = f["/entry/instrument/detector/pixel_mask"][()]
                np.testing.assert_array_equal(mask != 0, dials)
                routes = {
                    "cbf": (xds_inp("--experiment", "xtal.vexlar.json", cwd=d),
                            np.zeros_like(dials)),
                    "nxmx": (xds_inp("--nxmx", "x_master.h5", cwd=d), (mask & 0xFF) != 0),
                }
                figures = []
                for route, (entries, by_durin) in routes.items():
                    least = by_durin | excluded_by_xds(entries, width, height, strict=True)
                    most = by_durin | excluded_by_xds(entries, width, height, strict=False)
                    # Every pixel DIALS masks is left out by XDS, on either reading of
                    # a centre on an edge.
                    self.assertEqual(int(np.count_nonzero(dials & ~least)), 0, route)
                    excess = int(np.count_nonzero(most & ~dials))
                    # Besides the chip cross's two lines, which both routes write.
                    lines = untrusted_count(entries) - 2
                    figures += [lines, excess]
                    # Few lines: a fitted shape for each region, a few more where the
                    # file's mask joins them.
                    self.assertLessEqual(lines, len(regions) + EXTRA_LINES.get(case, 1),
                                         (route, entries))
                    # Little left out besides: within a ring of pixels around each.
                    regions_only = dials & ~counts.cross_mask(width, height)
                    ring = int(np.count_nonzero(grown(regions_only) & ~dials))
                    self.assertLessEqual(excess, ring, route)
                self.figures[case] = figures


if __name__ == "__main__":
    unittest.main()
