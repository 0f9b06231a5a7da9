# SPDX-License-Identifier: BSD-3-Clause
"""What the maximum projection of a run says about its set-up, as figures that
run.png shows beside the picture and frames.json records.

- The beam centre: the direct beam is the brightest spot near the centre of a
  diffraction pattern. Its place, the centre of the pixels within half of the
  brightest in a window of INSET_HALF pixels either way of the described centre,
  lies on the centre when the centre is right; a centre 20 px off puts it 20 px
  away, one given in read-out pixels (240,268 for 240.5,272.5) about 4.5 px away.
  Only the pixels within SPOT_RADIUS of the brightest count, so that a second
  bright spot (a frame whose beam moved) does not pull the place between the two.
  A beam stop hides the beam: the figure then names another spot, and says little.
- The rotation axis: reciprocal lattice points near the rotation axis never cross
  the Ewald sphere, so the true axis runs along a lane without spots through the
  beam centre, while its mirror image (the axis with the sign of y changed, the
  slip that mirrors the pattern) runs through spots as any other line does. The
  share of bright pixels (the brightest BRIGHT_SHARE of the trusted ones) along
  each line says which one the spots agree with. On the README's demonstration
  (tools/vexlar-make-series -s 2026 --crystal) it is 0.07 % along the axis against
  1.88 % along its mirror image over its 100 frames of 0.25 degrees, 0.09 % against
  1.08 % over the first 24.

Coordinates are DIALS's, as in run_frames: pixel (i, j) spans x = i..i + 1, y = j..j + 1.
"""

from __future__ import annotations

import math

import numpy as np

# The window around the beam centre that the inset shows and the beam is sought in:
# this many pixels either way, more than a 20 px error.
INSET_HALF = 24
SPOT_RADIUS = 4
# Bright pixels: the brightest 2 % of the projection's trusted pixels, the spots
# (a larger share takes in the background near the centre).
BRIGHT_SHARE = 0.02
# A line's lane: the trusted pixels whose centre lies within this many pixels of
# it, farther than LANE_START from the beam centre (the direct beam and its halo lie
# on every line through the centre).
LANE_HALF_WIDTH = 8.0
LANE_START = 30.0
# One line agrees with the spots when the other holds at least this many times its
# share of bright pixels, and at least MIN_BRIGHT of them.
AGREEMENT_RATIO = 2.0
MIN_BRIGHT = 0.005


def mirrored(direction) -> tuple[float, float] | None:
    """The image direction of the axis mirrored (y's sign changed) from `direction`
    (x, y); None when the mirror image is the same line (an axis along x or y)."""
    dx, dy = direction
    if abs(dx) < 1e-6 or abs(dy) < 1e-6:
        return None
    return dx, -dy


def beam_spot(projection: np.ndarray, trusted: np.ndarray, centre) -> tuple[float, float] | None:
    """The place (x, y) of the brightest spot within INSET_HALF pixels of `centre`:
    the centre of the trusted pixels within SPOT_RADIUS of the brightest that hold
    at least half of its counts;
    None when the window holds no trusted pixel with counts."""
    height, width = projection.shape
    cx, cy = centre
    x0, x1 = max(0, math.floor(cx - INSET_HALF)), min(width, math.ceil(cx + INSET_HALF))
    y0, y1 = max(0, math.floor(cy - INSET_HALF)), min(height, math.ceil(cy + INSET_HALF))
    if x0 >= x1 or y0 >= y1:
        return None
    window = np.where(trusted[y0:y1, x0:x1], projection[y0:y1, x0:x1], 0).astype(np.float64)
    brightest = window.max()
    if brightest <= 0:
        return None
    row, column = np.unravel_index(np.argmax(window), window.shape)
    rows, columns = np.nonzero(window >= brightest / 2)
    near = np.hypot(rows - row, columns - column) <= SPOT_RADIUS
    return float(columns[near].mean() + x0 + 0.5), float(rows[near].mean() + y0 + 0.5)


def bright_share(projection: np.ndarray, trusted: np.ndarray, centre, direction,
                 threshold: float) -> float | None:
    """The share of pixels above `threshold` in the lane of the line through
    `centre` along `direction`; None for a lane without trusted pixels."""
    height, width = projection.shape
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float32) + 0.5
    dx, dy = direction
    across = np.abs((xs - centre[0]) * dy - (ys - centre[1]) * dx)
    along = np.hypot(xs - centre[0], ys - centre[1])
    lane = (across <= LANE_HALF_WIDTH) & (along > LANE_START) & trusted
    if not lane.any():
        return None
    return float((projection[lane] > threshold).mean())


def check(projection: np.ndarray, trusted: np.ndarray, centre, direction) -> dict:
    """The set-up's figures: "beam_spot" (x, y) and "beam_spot_offset" (pixels from
    `centre`), "bright_along_axis" and "bright_along_mirror" (shares of bright
    pixels along the axis drawn in `direction` and its mirror image) and
    "spots_agree_with" ("axis", "mirror" or None when the lanes do not tell).
    Figures that cannot be had are None."""
    spot = beam_spot(projection, trusted, centre)
    found = {"beam_spot": list(spot) if spot else None,
             "beam_spot_offset": math.dist(spot, centre) if spot else None,
             "bright_along_axis": None, "bright_along_mirror": None, "spots_agree_with": None}
    mirror = mirrored(direction) if direction is not None else None
    values = projection[trusted]
    if mirror is None or values.size == 0:
        return found
    threshold = float(np.quantile(values, 1.0 - BRIGHT_SHARE))
    axis_share = bright_share(projection, trusted, centre, direction, threshold)
    mirror_share = bright_share(projection, trusted, centre, mirror, threshold)
    found.update(bright_along_axis=axis_share, bright_along_mirror=mirror_share)
    if axis_share is None or mirror_share is None:
        return found
    if mirror_share >= MIN_BRIGHT and mirror_share >= AGREEMENT_RATIO * axis_share:
        found["spots_agree_with"] = "axis"
    elif axis_share >= MIN_BRIGHT and axis_share >= AGREEMENT_RATIO * mirror_share:
        found["spots_agree_with"] = "mirror"
    return found
