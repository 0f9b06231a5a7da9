# SPDX-License-Identifier: BSD-3-Clause
"""What run.png shows of a wrong set-up: a beam centre 20 px off and a mirrored
rotation axis, drawn by vexlar-look from descriptions of one generated crystal
series (tools/vexlar-make-series --crystal) and found in the picture's pixels as a
user finds them by eye:
- the inset around the beam centre shows the direct beam (the brightest colour of
  the scale) inside the hollow circle for the true centre, 20 px beside it for the
  moved one;
- the spots lie off the solid axis line and on its dotted mirror image for the true
  axis, and the other way round for the mirrored one;
and the same in frames.json's "set_up" figures, which the picture prints.

Run by CTest with VEXLAR, VEXLAR_MAKE_SERIES and PYTHONPATH as test_look.
"""

from __future__ import annotations

import copy
import json
import math
import os
import sys
import unittest

import numpy as np

from vexlar.look import pictures as look_pictures

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_look import coloured, image_area, look, pixels  # noqa: E402
from test_experiment import command, truth_options  # noqa: E402
from scratch_runs import crystal_run  # noqa: E402

FRAMES = 24
MOVED_PX = 20


def scale_values(image):
    """The colour scale's value (0-1, inferno) of each pixel of `image`, by the
    nearest of its 256 colours; NaN for a pixel far from every one (marks, text)."""
    import matplotlib

    table = (np.array(matplotlib.colormaps["inferno"](np.linspace(0, 1, 256)))[:, :3] * 255)
    flat = image.reshape(-1, 3).astype(float)
    distance = ((flat[:, None, :] - table[None, :, :]) ** 2).sum(axis=2)
    nearest = distance.argmin(axis=1)
    values = nearest / 255.0
    values[distance.min(axis=1) > 12 ** 2] = np.nan
    return values.reshape(image.shape[:2])


def line_through(image, colour):
    """(centre, direction) of the line of pixels in `colour` on the image area:
    their mean and principal direction."""
    rows, columns = np.nonzero(coloured(image_area(image), colour))
    points = np.stack([columns + 0.5, rows + 0.5], axis=1)
    centre = points.mean(axis=0)
    _, _, axes = np.linalg.svd(points - centre, full_matrices=False)
    return centre, axes[0]


def bright_near(values, centre, direction, beam):
    """The share of bright pixels (scale value above 0.6) 2 to 8 px either side of
    the line through `centre` along `direction`, farther than 40 px from `beam`:
    the spots beside a drawn line, not the line itself."""
    height, width = values.shape
    ys, xs = np.mgrid[0:height, 0:width] + 0.5
    across = np.abs((xs - centre[0]) * direction[1] - (ys - centre[1]) * direction[0])
    lane = (across >= 2) & (across <= 8) & (np.hypot(xs - beam[0], ys - beam[1]) > 40) & \
        np.isfinite(values)
    return float((values[lane] > 0.6).mean())


class SetUp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch, truth = crystal_run("vexlar-look-set-up-", FRAMES)
        d = cls.dir = cls.scratch.name
        done = command("vexlar-experiment", "vexlar.log", *truth_options(truth), cwd=d)
        assert done.returncode == 0, done.stderr
        with open(os.path.join(d, "cbf", "xtal.vexlar.json")) as f:
            cls.description = json.load(f)
        cls.centre = cls.description["detector"]["beam_centre"]
        cls.runs = {}
        for name, change in (("as described", None), ("centre moved", cls.moved),
                             ("axis mirrored", cls.mirrored)):
            described = copy.deepcopy(cls.description)
            if change:
                change(described)
            path = os.path.join(d, "cbf", name.replace(" ", "-") + ".vexlar.json")
            with open(path, "w") as f:
                json.dump(described, f)
            out = os.path.join(d, "look-" + name.replace(" ", "-"))
            done = look(path, "-o", out, "--json", "-q")
            assert done.returncode == 0, done.stderr
            with open(os.path.join(out, "frames.json")) as f:
                figures = json.load(f)["set_up"]
            cls.runs[name] = (described, pixels(os.path.join(out, "run.png")), figures)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @staticmethod
    def moved(d):
        d["detector"]["beam_centre"][0] += MOVED_PX

    @staticmethod
    def mirrored(d):
        d["goniometer"]["axis"][1] = -d["goniometer"]["axis"][1]

    def test_the_inset_shows_the_direct_beam_off_a_moved_centre(self):
        # (run, how far the direct beam lies from the drawn centre, px)
        for name, offset in (("as described", 0), ("centre moved", MOVED_PX),
                             ("axis mirrored", 0)):
            with self.subTest(name):
                described, image, figures = self.runs[name]
                centre = described["detector"]["beam_centre"]
                left, top, side = look_pictures.inset_box(516)
                values = scale_values(image[top:top + side, left:left + side])
                rows, columns = np.nonzero(values >= np.nanmax(values) - 0.02)
                # The brightest colour's place in the inset, back in image pixels.
                seen = (centre[0] - 24 + (columns.mean() + 0.5) / look_pictures.INSET_SCALE,
                        centre[1] - 24 + (rows.mean() + 0.5) / look_pictures.INSET_SCALE)
                self.assertAlmostEqual(math.dist(seen, centre), offset, delta=2.0)
                self.assertAlmostEqual(math.dist(seen, self.centre), 0, delta=2.0)
                self.assertAlmostEqual(figures["beam_spot_offset"], offset, delta=1.5)
                # The hollow circle leaves the centre's own pixels in sight.
                x, y = (int(v) for v in look_pictures.inset_png_pixel(516, centre, *centre))
                self.assertFalse(coloured(image[y - 2:y + 3, x - 2:x + 3],
                                          look_pictures.BEAM_COLOUR).any())

    def test_the_spots_lie_along_the_mirror_image_of_the_true_axis(self):
        # (run, the line whose lane holds no spots)
        for name, agree in (("as described", "axis"), ("axis mirrored", "mirror")):
            with self.subTest(name):
                described, image, figures = self.runs[name]
                values = scale_values(image_area(image))
                axis = line_through(image, look_pictures.AXIS_COLOUR)
                mirror = line_through(image, look_pictures.MIRROR_COLOUR)
                along_axis = bright_near(values, *axis, described["detector"]["beam_centre"])
                along_mirror = bright_near(values, *mirror, described["detector"]["beam_centre"])
                lane, crowded = (along_axis, along_mirror) if agree == "axis" else \
                    (along_mirror, along_axis)
                self.assertLess(lane * 3, crowded, (along_axis, along_mirror))
                self.assertEqual(figures["spots_agree_with"], agree)
                shares = (figures["bright_along_axis"], figures["bright_along_mirror"])
                self.assertLess(min(shares) * 3, max(shares), shares)


if __name__ == "__main__":
    unittest.main()
