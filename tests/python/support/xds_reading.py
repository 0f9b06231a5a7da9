# SPDX-License-Identifier: BSD-3-Clause
"""XDS.INP as XDS reads it, for tests: its keywords and the pixels its UNTRUSTED_*
lines leave out.

XDS numbers pixels from 1 (pixel IX is DIALS's index IX - 1) and puts pixel IX's
centre at IX: its coordinates are DIALS's + 0.5. The values of the UNTRUSTED_* lines
are whole pixel numbers. A rectangle leaves out the pixels strictly between its
bounds; an ellipse the pixels inside the ellipse its bounds enclose; a quadrilateral
the pixels inside it. How XDS takes a pixel centre that lies exactly on an ellipse or
a quadrilateral's edge is not said: `strict` reads it as kept (the least XDS may
leave out, for asking that a mask be covered), else as left out (the most, for
measuring what is left out beyond the mask).
"""

from __future__ import annotations

import numpy as np


def parse_xds_inp(text):
    """XDS.INP as XDS reads it: '!' starts a comment, a word ending in '=' a keyword
    whose values run to the next keyword. Returns [(keyword, [values])]."""
    entries = []
    for line in text.splitlines():
        for word in line.split("!", 1)[0].split():
            if word.endswith("="):
                entries.append((word[:-1], []))
            else:
                entries[-1][1].append(word)
    return entries


def _inside_quadrilateral(ix, iy, corners, strict):
    """Pixel centres inside the convex quadrilateral `corners` (either turn)."""
    turns = []
    for (ax, ay), (bx, by) in zip(corners, corners[1:] + corners[:1]):
        turns.append((bx - ax) * (iy - ay) - (by - ay) * (ix - ax))
    if strict:
        return np.logical_or(np.all([t > 0 for t in turns], axis=0),
                             np.all([t < 0 for t in turns], axis=0))
    return np.logical_or(np.all([t >= 0 for t in turns], axis=0),
                         np.all([t <= 0 for t in turns], axis=0))


def excluded_by_xds(entries, width, height, strict=True):
    """The pixels (rows x columns, True) that the UNTRUSTED_* lines of `entries` (from
    parse_xds_inp) leave out of a width x height image, by XDS's reading (see the
    module's docstring for `strict`)."""
    out = np.zeros((height, width), dtype=bool)
    iy, ix = np.mgrid[1:height + 1, 1:width + 1]
    for key, values in entries:
        if not key.startswith("UNTRUSTED_"):
            continue
        v = [int(a) for a in values]
        if key == "UNTRUSTED_RECTANGLE":
            out |= (ix > v[0]) & (ix < v[1]) & (iy > v[2]) & (iy < v[3])
        elif key == "UNTRUSTED_ELLIPSE":
            cx, cy, rx, ry = (v[0] + v[1]) / 2, (v[2] + v[3]) / 2, (v[1] - v[0]) / 2, \
                (v[3] - v[2]) / 2
            reach = ((ix - cx) / rx) ** 2 + ((iy - cy) / ry) ** 2
            out |= reach < 1 if strict else reach <= 1
        elif key == "UNTRUSTED_QUADRILATERAL":
            out |= _inside_quadrilateral(ix, iy, list(zip(v[0::2], v[1::2])), strict)
        else:
            raise AssertionError(f"no reading here of {key}")
    return out


def grown(mask):
    """`mask` with the pixels one step along a row or column from it: the ring that
    mask | ring - mask leaves is what a fitted shape may leave out besides."""
    out = mask.copy()
    out[1:] |= mask[:-1]
    out[:-1] |= mask[1:]
    out[:, 1:] |= mask[:, :-1]
    out[:, :-1] |= mask[:, 1:]
    return out
