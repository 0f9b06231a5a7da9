# SPDX-License-Identifier: BSD-3-Clause
"""Pixel values of vexlar's CBF files as counts, and the trusted range of a counter.

vexlar multiplies every ordinary pixel (one outside the widened chip cross) by the
long-pixel divisor X of the run (-X, default 3) and, with -s S, adds S frames; the
copies of a long pixel keep its raw count. An ordinary pixel therefore holds exactly
X times a number of counts, and the greatest common divisor of the ordinary pixels'
values is X times that of their counts. On any frame with a background the counts
have no common factor, so the greatest common divisor is X itself.

A Timepix counter saturates at 11810 counts; a sum of S frames at S x 11810.
"""

from __future__ import annotations

import numpy as np

from vexlar.detector.geometry import COUNTER_MAXIMUM, cross_lines, readout_size

# vexlar's default -X, taken for frames too sparse to tell.
DEFAULT_DIVISOR = 3
# Fewer positive ordinary pixels than this and the common divisor of their counts
# may exceed 1 by chance: the frame does not determine X.
MIN_DETERMINING_PIXELS = 100


def cross_mask(width: int, height: int) -> np.ndarray:
    """The widened chip cross of an expanded image of `width` x `height` (rows of the
    slow axis), True on its lines; all False along a size that is no expanded one."""
    mask = np.zeros((height, width), dtype=bool)
    for start, end in cross_lines(readout_size(width) or 0):
        mask[:, start:end] = True
    for start, end in cross_lines(readout_size(height) or 0):
        mask[start:end, :] = True
    return mask


def ordinary_pixels(image: np.ndarray) -> np.ndarray:
    """The values of `image` (rows of the slow axis, expanded grid) outside the
    widened chip cross, as one flat array, row by row. Every dimension must be an
    expanded size (readout_size not None)."""
    height, width = image.shape
    return image[~cross_mask(width, height)]


def _positive_ordinary(image: np.ndarray) -> np.ndarray:
    positive = ordinary_pixels(image)
    return positive[positive > 0].astype(np.int64)


def determined_divisor(image: np.ndarray) -> int | None:
    """The greatest common divisor of the positive ordinary pixels of `image` when at
    least MIN_DETERMINING_PIXELS of them are positive, which then is the divisor X of
    the run that wrote it; None for a frame too sparse to tell."""
    positive = _positive_ordinary(image)
    if positive.size < MIN_DETERMINING_PIXELS:
        return None
    return int(np.gcd.reduce(positive))


def pixel_divisor(image: np.ndarray) -> int:
    """The long-pixel divisor X of the run that wrote `image`: the greatest common
    divisor of its positive ordinary pixels when at least MIN_DETERMINING_PIXELS of
    them are positive; on sparser frames (an empty frame, a denoised frame with few
    spots) DEFAULT_DIVISOR when it divides them all, else 1. Negative values (the
    marked lines of denoised files) take no part."""
    positive = _positive_ordinary(image)
    common = int(np.gcd.reduce(positive)) if positive.size else 0
    if positive.size >= MIN_DETERMINING_PIXELS:
        return common
    return DEFAULT_DIVISOR if common % DEFAULT_DIVISOR == 0 else 1


def disagreement(image: np.ndarray, divisor: int, frames_summed: int) -> str | None:
    """Why the values `image` of one file (as stored, rows of the expanded grid)
    cannot have been written with the long-pixel divisor `divisor` as sums of
    `frames_summed` read-outs, naming the value the frame shows and the one given;
    None when they can, or when the frame does not tell. A frame shows its divisor
    (determined_divisor), and its sum only by a pixel holding more counts than that
    many read-outs can: each counter saturates at 11810."""
    found = determined_divisor(image)
    if found is not None and found != divisor:
        return (f"written with -X {found} (the greatest common divisor of its ordinary "
                f"pixels), not with the divisor {divisor} of frames.divisor, by which its counts "
                "would be divided")
    ordinary = ordinary_pixels(image)
    brightest = int(ordinary.max()) // max(divisor, 1) if ordinary.size else 0
    if brightest > saturation(frames_summed):
        return (f"a pixel holds {brightest} counts, more than the {saturation(frames_summed)} "
                f"that the {frames_summed} read-outs of frames.sum can hold: written with a "
                "larger -s")
    return None


def to_counts(image: np.ndarray, divisor: int) -> np.ndarray:
    """`image` divided by `divisor` as int32 counts, rounded down; negative values
    (pixels marked as invalid) stay -1."""
    # A negative value divided by a positive divisor rounds down to -1 or below.
    return np.maximum(np.floor_divide(image, divisor), -1).astype(np.int32, copy=False)


def saturation(frames_summed: int = 1) -> int:
    """The counts at which a pixel of one output file is saturated, for files that
    each hold the sum of `frames_summed` read-outs (vexlar's -s)."""
    return COUNTER_MAXIMUM * frames_summed


def trusted_range(saturated: int) -> tuple[float, float]:
    """The trusted range of integer counts below `saturated`: (-0.5, saturated - 0.5).

    dxtbx up to 3.11 trusts values strictly inside the range, from 3.12 on values
    inside or on its bounds; with half-integer bounds no integer lies on a bound, so
    both trust 0 .. saturated - 1 alike, the mark -1 is untrusted, and DIALS's
    overload test (a value above the maximum) fires on a saturated pixel."""
    return (-0.5, saturated - 0.5)
