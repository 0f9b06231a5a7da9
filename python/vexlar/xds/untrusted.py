# SPDX-License-Identifier: BSD-3-Clause
"""XDS's UNTRUSTED_* lines that leave out at least the pixels DIALS masks, in few lines.

DIALS masks the pixels of a description's regions by their centres (a circle's and a
polygon's; see experiment.region_mask), or the pixels an NXmx file's pixel_mask marks.
XDS takes whole pixel numbers: UNTRUSTED_RECTANGLE= IX1 IX2 IY1 IY2 leaves out the
pixels strictly between the bounds, UNTRUSTED_ELLIPSE= IX1 IX2 IY1 IY2 those inside
the ellipse the bounds enclose, UNTRUSTED_QUADRILATERAL= four corners those inside the
quadrilateral. XDS numbers pixels from 1 and puts pixel IX's centre at IX, so its
coordinates are DIALS's + 0.5 and a DIALS index i is XDS's pixel i + 1.

A shape cannot be written as it stands once its values must be whole: each one is
fitted instead. Among the whole-numbered shapes near it (an ellipse's bounds one pixel
either way; a quadrilateral's corners rounded either way once its edges are moved out
by the least of 0 to 1.5 pixels that lets one cover, and by the next) the one is taken
that leaves out every pixel DIALS masks, a centre on its edge counted as kept (how XDS
takes such a centre is not said), and the fewest pixels DIALS uses, a centre on its
edge counted as left out. A mask of unknown shapes (an NXmx file's) is taken apart
into connected parts; a part that two rectangles hold exactly is written so, else
fitted as an ellipse or a quadrilateral when one fits within about a ring of pixels
around it; a part that none fits (a beam stop's disc and its arm) is opened to split
the disc from the arm, and whatever still fits no shape is written as rectangles. A
last pass writes any pixel still not left out as a rectangle, so that the cover holds
whatever the fit.
"""

from __future__ import annotations

import itertools
import math

import numpy as np

from vexlar.description import experiment

# The shapes tried around a shape: how far (XDS pixels) a quadrilateral's edges are
# moved out before its corners are rounded, and how far each bound of an ellipse is
# moved from the pixels it must hold.
QUADRILATERAL_OFFSETS = (0.0, 0.5, 1.0, 1.5)
ELLIPSE_STEPS = (-1, 0, 1)
# The radii (pixels) of the discs a part is opened with to split it.
OPENING_RADII = (2, 3, 4, 6, 8, 12)
# A shape fits a part when it leaves out besides at most this many times the ring of
# pixels around the part: an ellipse that holds a disc of radius r with every centre
# strictly inside reaches r + 1, about 2 pi r pixels more, where the ring holds
# about 4 sqrt(2) r.
FIT_RINGS = 1.5
# A part that this many rectangles hold exactly is written so: a fitted shape would
# save at most a line or two for pixels left out besides.
EXACT_RECTANGLES = 2


def rectangle_line(x0: int, y0: int, x1: int, y1: int) -> str:
    """The XDS line that leaves out pixels x0 <= x < x1, y0 <= y < y1 (DIALS's
    indices): XDS counts from 1 and leaves out what lies strictly between its bounds."""
    return f"UNTRUSTED_RECTANGLE= {x0} {x1 + 1} {y0} {y1 + 1}"


class _Window:
    """A window of the image (DIALS indices x0 <= x < x1, y0 <= y < y1) with the XDS
    coordinates of its pixel centres."""

    def __init__(self, x0, y0, x1, y1, width, height):
        self.x0, self.y0 = max(0, x0), max(0, y0)
        self.x1, self.y1 = min(width, x1), min(height, y1)
        self.iy, self.ix = np.mgrid[self.y0 + 1:self.y1 + 1, self.x0 + 1:self.x1 + 1]

    def cut(self, image):
        return image[self.y0:self.y1, self.x0:self.x1]


def _ellipse_pixels(window, bounds, strict):
    x1, x2, y1, y2 = bounds
    cx, cy, rx, ry = (x1 + x2) / 2, (y1 + y2) / 2, (x2 - x1) / 2, (y2 - y1) / 2
    reach = ((window.ix - cx) / rx) ** 2 + ((window.iy - cy) / ry) ** 2
    return reach < 1 if strict else reach <= 1


def _turn(a, b, c):
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])


def _convex(corners) -> bool:
    turns = [_turn(corners[i - 2], corners[i - 1], corners[i]) for i in range(len(corners))]
    return (all(t >= 0 for t in turns) or all(t <= 0 for t in turns)) and any(turns)


def _quadrilateral_pixels(window, corners, strict):
    sign = 1 if sum(_turn(corners[0], corners[i], corners[i + 1]) for i in (1, 2)) > 0 else -1
    inside = np.ones(window.ix.shape, dtype=bool)
    for (ax, ay), (bx, by) in zip(corners, corners[1:] + corners[:1]):
        turn = sign * ((bx - ax) * (window.iy - ay) - (by - ay) * (window.ix - ax))
        inside &= turn > 0 if strict else turn >= 0
    return inside


def _best(candidates, part, allowed, width, height):
    """The candidate (line, left out of what DIALS uses) that leaves out all of
    `part` (a bool image) and the least else; None when none does. `candidates`
    yields (line, window corners, raster function of (window, strict))."""
    best = None
    total = int(part.sum())
    for line, (x0, y0, x1, y1), pixels in candidates:
        window = _Window(x0 - 1, y0 - 1, x1 + 2, y1 + 2, width, height)
        held = window.cut(part)
        if int(held.sum()) != total or np.any(held & ~pixels(window, True)):
            continue
        excess = int(np.count_nonzero(pixels(window, False) & ~window.cut(allowed)))
        if best is None or excess < best[1]:
            best = (line, excess)
    return best


def _ellipses(part):
    """The whole-numbered ellipses around the pixels of `part`."""
    ys, xs = np.nonzero(part)
    low_x, high_x, low_y, high_y = xs.min(), xs.max() + 2, ys.min(), ys.max() + 2
    for dx1, dx2, dy1, dy2 in itertools.product(ELLIPSE_STEPS, repeat=4):
        bounds = (int(low_x - dx1), int(high_x + dx2), int(low_y - dy1), int(high_y + dy2))
        if bounds[1] - bounds[0] < 2 or bounds[3] - bounds[2] < 2:
            continue
        yield ("UNTRUSTED_ELLIPSE= {} {} {} {}".format(*bounds),
               (bounds[0] - 1, bounds[2] - 1, bounds[1], bounds[3]),
               lambda window, strict, b=bounds: _ellipse_pixels(window, b, strict))


def _moved_out(corners, distance):
    """The convex polygon `corners` (XDS coordinates) with every edge moved out by
    `distance`."""
    if distance == 0:
        return corners
    area = sum(_turn(corners[0], corners[i], corners[i + 1]) for i in range(1, len(corners) - 1))
    sign = 1.0 if area > 0 else -1.0
    normals = []
    for (ax, ay), (bx, by) in zip(corners, corners[1:] + corners[:1]):
        length = math.hypot(bx - ax, by - ay) or 1.0
        normals.append((sign * (by - ay) / length, sign * (ax - bx) / length))
    moved = []
    for i, (x, y) in enumerate(corners):
        (nx1, ny1), (nx2, ny2) = normals[i - 1], normals[i]
        scale = distance / max(1.0 + nx1 * nx2 + ny1 * ny2, 0.2)
        moved.append((x + (nx1 + nx2) * scale, y + (ny1 + ny2) * scale))
    return moved


def _quadrilaterals(corners, distance):
    """The whole-numbered convex quadrilaterals around the polygon `corners` (three
    or four, XDS coordinates; a triangle gains the middle of its longest edge) once
    its edges are moved out by `distance`."""
    corners = [tuple(map(float, c)) for c in corners]
    if len(corners) == 3:
        longest = max(range(3), key=lambda i: math.dist(corners[i - 1], corners[i]))
        a, b = corners[longest - 1], corners[longest]
        corners.insert(longest, ((a[0] + b[0]) / 2, (a[1] + b[1]) / 2))
    moved = _moved_out(corners, distance)
    choices = [[(math.floor(x) + i, math.floor(y) + j) for i in (0, 1) for j in (0, 1)]
               for x, y in moved]
    for combination in itertools.product(*choices):
        if not _convex(list(combination)):
            continue
        xs, ys = [c[0] for c in combination], [c[1] for c in combination]
        yield ("UNTRUSTED_QUADRILATERAL= " + " ".join(f"{x} {y}" for x, y in combination),
               (min(xs) - 1, min(ys) - 1, max(xs), max(ys)),
               lambda window, strict, c=list(combination): _quadrilateral_pixels(window, c,
                                                                                 strict))


def _best_quadrilateral(corners, part, allowed):
    """_best of the quadrilaterals around `corners`, moved out by the least of
    QUADRILATERAL_OFFSETS that lets one leave out all of `part` and by the next."""
    height, width = part.shape
    found = []
    for distance in QUADRILATERAL_OFFSETS:
        best = _best(_quadrilaterals(corners, distance), part, allowed, width, height)
        if best is not None:
            found.append(best)
        elif found:
            break
        if len(found) == 2:
            break
    return min(found, key=lambda f: f[1]) if found else None


def _hull(points):
    """The convex hull (counter-clockwise, no collinear corners) of integer points."""
    points = sorted(set(points))
    if len(points) < 3:
        return points
    lower, upper = [], []
    for p in points:
        while len(lower) >= 2 and _turn(lower[-2], lower[-1], p) <= 0:
            lower.pop()
        lower.append(p)
    for p in reversed(points):
        while len(upper) >= 2 and _turn(upper[-2], upper[-1], p) <= 0:
            upper.pop()
        upper.append(p)
    return lower[:-1] + upper[:-1]


def _four_corners(hull):
    """A quadrilateral (or triangle) around the convex polygon `hull`: its edges
    taken away one by one where extending the two beside it adds the least area."""
    corners = [tuple(map(float, p)) for p in hull]
    while len(corners) > 4:
        best = None
        n = len(corners)
        for i in range(n):
            a, b, c, d = (corners[(i + k) % n] for k in (-1, 0, 1, 2))
            # Where the lines a-b and d-c meet, beyond b and c.
            ux, uy, vx, vy = b[0] - a[0], b[1] - a[1], c[0] - d[0], c[1] - d[1]
            cross = ux * vy - uy * vx
            if abs(cross) < 1e-12:
                continue
            t = ((d[0] - a[0]) * vy - (d[1] - a[1]) * vx) / cross
            if t <= 1:
                continue
            meet = (a[0] + t * ux, a[1] + t * uy)
            added = abs(_turn(b, meet, c)) / 2
            if best is None or added < best[0]:
                best = (added, i, meet)
        if best is None:
            # No two neighbouring edges meet outside: drop the flattest corner.
            i = min(range(n), key=lambda k: abs(_turn(corners[k - 1], corners[k],
                                                      corners[(k + 1) % n])))
            del corners[i]
            continue
        _, i, meet = best
        corners[i] = meet
        del corners[(i + 1) % n]
    return corners


def _ring(part) -> int:
    """The pixels next to `part` (one step along a row or column) outside it."""
    grown = part.copy()
    grown[1:] |= part[:-1]
    grown[:-1] |= part[1:]
    grown[:, 1:] |= part[:, :-1]
    grown[:, :-1] |= part[:, 1:]
    return int(np.count_nonzero(grown & ~part))


def _rectangles(part) -> list[str]:
    """`part`'s pixels as rectangles: runs of rows, or of columns, whichever fewer."""
    by_rows = [rectangle_line(*r) for r in experiment.mask_rectangles(part)]
    by_columns = [rectangle_line(y0, x0, y1, x1)
                  for x0, y0, x1, y1 in experiment.mask_rectangles(part.T)]
    return by_rows if len(by_rows) <= len(by_columns) else by_columns


def _pixels_of(line: str, width: int, height: int, strict: bool = True) -> np.ndarray:
    """The pixels that one of this module's lines leaves out (`strict`: a centre on
    an edge kept)."""
    key, _, values = line.partition("= ")
    v = [int(a) for a in values.split()]
    window = _Window(0, 0, width, height, width, height)
    if key == "UNTRUSTED_RECTANGLE":
        return (window.ix > v[0]) & (window.ix < v[1]) & (window.iy > v[2]) & (window.iy < v[3])
    if key == "UNTRUSTED_ELLIPSE":
        return _ellipse_pixels(window, v, strict)
    return _quadrilateral_pixels(window, list(zip(v[0::2], v[1::2])), strict)


def _excess(lines, allowed) -> int:
    """The pixels outside `allowed` that `lines` may leave out."""
    height, width = allowed.shape
    out = np.zeros_like(allowed)
    for line in lines:
        out |= _pixels_of(line, width, height, strict=False)
    return int(np.count_nonzero(out & ~allowed))


def _one_shape(part, allowed):
    """The one line (and its excess) that fits `part` within FIT_RINGS rings of one
    pixel around it, else None."""
    ys, xs = np.nonzero(part)
    x0, y0, x1, y1 = xs.min(), ys.min(), xs.max() + 1, ys.max() + 1
    if part[y0:y1, x0:x1].all():
        return rectangle_line(int(x0), int(y0), int(x1), int(y1)), 0
    height, width = part.shape
    hull = _hull(list(zip((xs + 1).tolist(), (ys + 1).tolist())))
    fits = [_best(_ellipses(part), part, allowed, width, height)]
    if len(hull) >= 3:
        fits.append(_best_quadrilateral(_four_corners(hull), part, allowed))
    fits = [f for f in fits if f is not None and f[1] <= FIT_RINGS * _ring(part)]
    return min(fits, key=lambda f: f[1]) if fits else None


def _components(mask):
    from scipy import ndimage

    labels, count = ndimage.label(mask, structure=np.ones((3, 3), dtype=bool))
    return [labels == k for k in range(1, count + 1)]


def _split(part, allowed):
    """`part` as few fitted lines as an opening by a disc splits it into, among the
    splits that leave out besides at most a ring of pixels around it (else the split
    that leaves out the fewest); None when no opening splits it."""
    from scipy import ndimage

    splits = []
    for radius in OPENING_RADII:
        y, x = np.mgrid[-radius:radius + 1, -radius:radius + 1]
        core = ndimage.binary_opening(part, structure=x * x + y * y <= radius * radius)
        if not core.any() or np.array_equal(core, part):
            continue
        lines, left = [], part.copy()
        for piece in _components(core):
            fitted = _one_shape(piece, allowed)
            if fitted is None:
                break
            lines.append(fitted[0])
            left &= ~_pixels_of(fitted[0], part.shape[1], part.shape[0])
        else:
            for piece in _components(left):
                fitted = _one_shape(piece, allowed)
                lines += [fitted[0]] if fitted else _rectangles(piece)
            splits.append((lines, _excess(lines, allowed)))
    if not splits:
        return None
    ring = _ring(part)
    close = [s for s in splits if s[1] <= ring]
    return min(close, key=lambda s: (len(s[0]), s[1]))[0] if close else \
        min(splits, key=lambda s: s[1])[0]


def cover_mask(mask: np.ndarray, allowed: np.ndarray | None = None) -> list[str]:
    """XDS lines that leave out every True pixel of `mask` (rows, DIALS's indices),
    in few lines, leaving out as few pixels outside `allowed` (pixels masked anyway;
    `mask` itself by default) as the fit allows."""
    allowed = mask if allowed is None else allowed | mask
    lines = []
    for part in _components(mask):
        rectangles = _rectangles(part)
        if len(rectangles) <= EXACT_RECTANGLES:
            lines += rectangles
            continue
        fitted = _one_shape(part, allowed)
        if fitted is not None:
            lines.append(fitted[0])
            continue
        split = _split(part, allowed) if len(rectangles) > 2 else None
        lines += split if split is not None and len(split) < len(rectangles) else rectangles
    return lines + _uncovered(lines, mask)


def _uncovered(lines, mask) -> list[str]:
    """Rectangles for the pixels of `mask` that `lines` do not leave out."""
    height, width = mask.shape
    left = mask.copy()
    for line in lines:
        left &= ~_pixels_of(line, width, height)
    return _rectangles(left) if left.any() else []


def cover_regions(description: dict, allowed: np.ndarray | None = None) -> list[str]:
    """XDS lines for the description's untrusted regions, each fitted by its own
    shape: a rectangle or pixel as it is, a circle as an ellipse, a convex polygon of
    three or four corners as a quadrilateral, any other polygon as cover_mask makes
    of its pixels. `allowed`: pixels masked anyway (the chip cross), besides the
    regions'."""
    width, height = experiment.image_size(description)
    everything = experiment.untrusted_mask(description, width, height)
    allowed = everything if allowed is None else allowed | everything
    lines = []
    for region in description["detector"].get("untrusted", []):
        (shape, value), = region.items()
        part = experiment.region_mask(region, width, height)
        if not part.any():
            continue
        if shape == "rectangle":
            x0, y0, x1, y1 = (int(math.ceil(v)) for v in value)
            lines.append(rectangle_line(max(0, x0), max(0, y0), min(width, x1), min(height, y1)))
            continue
        if shape == "pixel":
            lines.append(rectangle_line(value[0], value[1], value[0] + 1, value[1] + 1))
            continue
        best, shaped = None, True
        if shape == "circle":
            best = _best(_ellipses(part), part, allowed, width, height)
        elif len(value) in (3, 4) and _convex([tuple(p) for p in value]):
            best = _best_quadrilateral([(x + 0.5, y + 0.5) for x, y in value], part, allowed)
        else:
            shaped = False
        # The shape fitted to the region's pixels may leave out fewer besides.
        fitted = _one_shape(part, allowed) if shaped else None
        if fitted is not None and (best is None or fitted[1] < best[1]):
            best = fitted
        lines += [best[0]] if best is not None else cover_mask(part, allowed)
    return lines + _uncovered(lines, everything)
