# SPDX-License-Identifier: BSD-3-Clause
"""What vexlar-look measures on each frame of a run, and which frames stand out.

Every figure is over the trusted pixels only (the chip cross and the untrusted
regions left out), in counts:
- total counts and the brightest pixel;
- saturated pixels: those at or above the run's saturation, the counter's 11810
  counts times the frames summed (-s), which DIALS takes as overloaded;
- the background level: the mean of the trusted pixels once the brightest 1 % (the
  spots and the direct beam) are left out, so that a sparse background of a count
  or two still shows a change of a fraction of a count;
- the centre of counts (x, y), the counts-weighted mean position of the frame with
  the brightest 1 % cut down to the value where they begin: the diffuse scatter
  around the direct beam dominates it, not the spots that the rotation moves, so a
  frame shifted on the detector moves it and the rotation hardly does.

A frame stands out against the frames around it (STANDING_WINDOW of them, its own
left out): the rotation changes the spots from frame to frame but not the run's
scale, so a frame far from its neighbours' median is a fault of the frame.
"""

from __future__ import annotations

import numpy as np

# How many frames around a frame (either side together) it is compared with.
STANDING_WINDOW = 16
# A frame is blank when its total counts are below this fraction of its neighbours'.
BLANK_FRACTION = 0.1
# A frame is saturated when this fraction of its trusted pixels more than its
# neighbours' are saturated: a strong reflection saturates a few pixels, a flooded
# frame thousands.
SATURATED_FRACTION = 0.001
# Total counts or background this many robust standard deviations, and this
# fraction, away from the neighbours' median stand out.
ROBUST_SIGMAS = 8.0
RELATIVE_CHANGE = 0.2
# A centre of counts this many pixels (and robust deviations) from its neighbours'
# is a shifted frame.
SHIFT_PX = 3.0
# The brightest pixels left out of the background level.
BRIGHTEST_FRACTION = 0.01
# Histogram bins for the background level: values above go into the last one.
HISTOGRAM_BINS = 1 << 16


class Measure:
    """The per-frame figures and the maximum projection of a run with `trusted`
    pixels (a bool array of rows) saturating at `saturation` counts."""

    def __init__(self, trusted: np.ndarray, saturation: int):
        self.trusted = trusted
        self.untrusted = ~trusted
        self.count = int(trusted.sum())
        self.saturation = saturation
        height, width = trusted.shape
        self.x_centres = np.arange(width, dtype=np.float64) + 0.5
        self.y_centres = np.arange(height, dtype=np.float64) + 0.5
        self.projection = None

    def frame(self, counts: np.ndarray) -> dict:
        """The figures of one frame's counts (int32 rows); adds the frame to the
        maximum projection. `counts` is changed in place (untrusted pixels zeroed)."""
        counts[self.untrusted] = 0
        np.maximum(counts, 0, out=counts)
        if self.projection is None:
            self.projection = counts.copy()
        else:
            np.maximum(self.projection, counts, out=self.projection)
        background, ceiling = self._background(counts)
        return {
            "total_counts": int(counts.sum(dtype=np.int64)),
            "brightest_pixel": int(counts.max()),
            "saturated_pixels": int(np.count_nonzero(counts >= self.saturation)),
            "background": background,
            "centre_of_counts": self._centre(np.minimum(counts, ceiling)),
        }

    def _centre(self, clipped: np.ndarray) -> list:
        """The counts-weighted mean position (x, y) of `clipped`; [None, None] for
        a frame without counts."""
        total = int(clipped.sum(dtype=np.int64))
        if total <= 0:
            return [None, None]
        return [float(clipped.sum(axis=0, dtype=np.int64) @ self.x_centres) / total,
                float(clipped.sum(axis=1, dtype=np.int64) @ self.y_centres) / total]

    def _background(self, counts: np.ndarray) -> tuple[float, int]:
        """The mean of the trusted pixels without the brightest BRIGHTEST_FRACTION,
        and the value where those begin; the zeroed untrusted pixels are taken out
        of the lowest bin."""
        histogram = np.bincount(np.minimum(counts, HISTOGRAM_BINS - 1).ravel(),
                                minlength=HISTOGRAM_BINS).astype(np.int64)
        histogram[0] -= counts.size - self.count
        keep = int(np.ceil(self.count * (1.0 - BRIGHTEST_FRACTION)))
        if keep <= 0:
            return 0.0, 0
        cumulative = np.cumsum(histogram)
        top = int(np.searchsorted(cumulative, keep))
        below = cumulative[top - 1] if top else 0
        values = np.arange(top, dtype=np.int64)
        kept_sum = int(histogram[:top] @ values) + (keep - int(below)) * top
        return kept_sum / keep, top


def _neighbours(values: list, index: int) -> list:
    """The values of up to STANDING_WINDOW frames around `index` (itself left out,
    None values too), more on one side at the ends of the run."""
    found, step = [], 1
    while len(found) < STANDING_WINDOW and (index - step >= 0 or index + step < len(values)):
        for i in (index - step, index + step):
            if 0 <= i < len(values) and values[i] is not None and len(found) < STANDING_WINDOW:
                found.append(values[i])
        step += 1
    return found


def _far(value: float, others: list, floor: float) -> bool:
    """True when `value` lies more than ROBUST_SIGMAS robust deviations and `floor`
    from the median of `others`."""
    median = float(np.median(others))
    sigma = 1.4826 * float(np.median(np.abs(np.asarray(others) - median)))
    return abs(value - median) > max(ROBUST_SIGMAS * sigma, floor)


def standing_out(records: list, trusted_pixels: int) -> None:
    """Adds to each frame record (from Measure.frame, with None figures for a
    missing frame) the list "stands_out" of what sets it apart from the frames
    around it: "blank", "saturated", "counts", "background", "shifted"."""
    series = {key: [r.get(key) for r in records]
              for key in ("total_counts", "saturated_pixels", "background")}
    centres = [r.get("centre_of_counts") for r in records]
    centres = [c if c and c[0] is not None else None for c in centres]
    for index, record in enumerate(records):
        if record.get("total_counts") is None:
            record["stands_out"] = None
            continue
        reasons = []
        totals = _neighbours(series["total_counts"], index)
        if len(totals) >= 2:
            median_total = float(np.median(totals))
            total = record["total_counts"]
            if median_total > 0 and total < BLANK_FRACTION * median_total:
                reasons.append("blank")
            elif _far(total, totals, RELATIVE_CHANGE * median_total):
                reasons.append("counts")
            saturated = _neighbours(series["saturated_pixels"], index)
            if _far(record["saturated_pixels"], saturated, SATURATED_FRACTION * trusted_pixels) \
                    and record["saturated_pixels"] > np.median(saturated):
                reasons.append("saturated")
            backgrounds = _neighbours(series["background"], index)
            if "blank" not in reasons and _far(record["background"], backgrounds,
                                               RELATIVE_CHANGE * float(np.median(backgrounds))):
                reasons.append("background")
            around = [c for c in _neighbours(centres, index) if c is not None]
            if centres[index] is not None and len(around) >= 2 and "blank" not in reasons:
                if any(_far(centres[index][k], [c[k] for c in around], SHIFT_PX)
                       for k in (0, 1)):
                    reasons.append("shifted")
        record["stands_out"] = reasons
