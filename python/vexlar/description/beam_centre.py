# SPDX-License-Identifier: BSD-3-Clause
"""The beam centre found from a run's frames: the centre of symmetry of its
diffraction pattern.

Electron wavelengths are so short that the Ewald sphere is nearly a plane: a
reflection and its Friedel mate shine within a degree or two of each other, at
points of the detector that lie opposite each other through the beam, and with the
same intensity. The sum of a run's spots is therefore symmetric under the point
reflection through the beam centre, whether the beam reaches the detector or a stop
hides it. The brightest pixel (vexlar's "FS !" line) is no such point: behind a stop
it is a reflection.

The search, on the frames in counts:
1. The stationary part of the frames (direct beam, stop's shadow, diffuse halo) is
   their per-pixel median over a few frames spread through the run; a pixel of a
   frame well above it (3 sigma of counting noise and 2 counts) is strong, and the
   run's spots are the sum of the frames' strong excess. Untrusted pixels count as
   empty: a mate that falls on them is simply not seen.
2. Every trial centre c is scored at once by the normalised correlation of the
   square root of that sum with its point reflection through c: the image's
   autoconvolution, taken by FFT at 2c, over the pixels both images trust. A
   rotation series sums to the projection of a lattice, which is also symmetric about
   half-lattice points: those ghosts pair unrelated reflections. The candidates are
   the correlation's highest maxima and the midpoints most voted for by the pairs of
   equally bright spots among the brightest (Friedel mates are equally bright).
3. Each candidate is judged by its Friedel pairs: local maxima of the sum (spots)
   that have a spot within 1.5 px of their point reflection, with an intensity
   within a factor 1.3. Mates agree; a ghost pairs independent intensities. The
   candidate with the most agreeing pairs, weighted by their share among all the
   spots that match in place, is the centre, refined to a fraction of a pixel by a
   quadratic through the peak of the paired spots' own correlation (2c is sampled
   every pixel, so c every half pixel).
4. How sure: the pairs in each quarter of the directions round the centre (a spot
   and its mate share one) give a centre of their own; the spread is the RMS
   distance of the four from their mean. The centre is refused (NoBeamCentre) when
   the frames hold too few strong pixels, when too few pairs agree, or when another
   candidate comes close.

Coordinates are DIALS's on the expanded grid: pixel (i, j) spans x = i..i + 1 along
the fast axis and y = j..j + 1 down the slow axis; arrays are rows of the slow axis.
"""

from __future__ import annotations

import collections.abc
import dataclasses
import os

import numpy as np

# Frames whose per-pixel median is the stationary part of the run.
BACKGROUND_FRAMES = 15
# A longer run is searched in BLOCKS runs of consecutive frames spread through it
# (consecutive, so that mates a few frames apart are both seen), this many frames
# in all: the centre needs no more, and reading more costs time.
MOST_FRAMES = 600
BLOCKS = 3
# A strong pixel stands this many sigma of counting noise, and these many counts,
# above the stationary part.
STRONG_SIGMA = 3.0
STRONG_COUNTS = 2.0
# Fewer strong pixels than this and the frames hold no pattern to find a centre in.
MIN_STRONG_PIXELS = 200
# A trial centre is scored only where the reflected image overlaps this share of the
# weight: near an edge of the detector a few pixels correlate by chance.
MIN_OVERLAP = 0.02
# Local maxima of the correlation judged by their Friedel pairs.
CANDIDATES = 40
# A spot's mate lies within this distance (px) of its point reflection, with an
# intensity within this factor.
PAIR_REACH_PX = 1.5
PAIR_RATIO = 1.3
# Spots this close (px) to a trial centre are not paired: they pair with themselves.
SELF_PAIR_PX = 3.0
# The centre found must rest on this many agreeing pairs, and its merit (agreeing
# pairs times the share of agreeing among all that match in place) must be this many
# times that of any other candidate.
MIN_PAIRS = 12
MIN_MERIT_RATIO = 2.0
# The brightest spots whose pairs of like intensity vote for their midpoints.
VOTING_SPOTS = 600
VOTED_CANDIDATES = 10
# Candidates closer than this (px) are one peak.
SAME_PEAK_PX = 2.0
# The directions from the centre (of 180 degrees) whose pairs give a centre each,
# and the spread.
SECTORS = 4


class NoBeamCentre(ValueError):
    """The frames show no centre of symmetry to trust; the message says why."""


@dataclasses.dataclass(frozen=True)
class BeamCentre:
    """A beam centre found from the frames: `x`, `y` in expanded pixels (DIALS's
    convention: pixel i spans i..i + 1), `how` a phrase saying what it rests on,
    `spread` in px (the RMS distance of the centres that the pairs of each quarter of
    the directions give from their mean; NaN when only one quarter holds pairs),
    `pairs` the Friedel pairs it rests on and `runner_up` those about the next best
    point."""

    x: float
    y: float
    how: str
    spread: float
    pairs: int
    runner_up: int

    def distance(self, x: float, y: float) -> float:
        """The distance in px from (x, y) to the centre found."""
        return float(np.hypot(self.x - x, self.y - y))


def find_beam_centre(frames, trusted_mask) -> BeamCentre:
    """The beam centre of a run from `frames` (a sequence of 2-D arrays of counts,
    rows of the slow axis, or None for a missing frame; any iterable is read into a
    list) and `trusted_mask` (a bool array of the frames' shape, True where a pixel
    is trusted: the widened chip cross and the untrusted regions are not). Raises
    NoBeamCentre when the frames show none to trust, ValueError when a frame's
    shape is not the mask's."""
    if not isinstance(frames, collections.abc.Sequence):
        frames = list(frames)
    frames = _searched(frames)
    trusted = np.asarray(trusted_mask, dtype=bool)
    background = _stationary(frames, trusted.shape)
    strong = _strong_excess(frames, background, trusted)
    count = int(np.count_nonzero(strong))
    if count < MIN_STRONG_PIXELS:
        raise NoBeamCentre(f"the frames hold {count} strong pixels, too few for a pattern")
    symmetry = _Symmetry(trusted)
    score = symmetry.score(strong)
    spots = _spots(strong, trusted)
    judged = []
    for k in set(_local_maxima(score, CANDIDATES)) | set(_midpoint_votes(spots, score.shape)):
        c = ((k[1] + 1) / 2.0, (k[0] + 1) / 2.0)
        agreeing, matched = _pairs(spots, trusted, *c)
        judged.append((agreeing * agreeing / max(matched, 1), agreeing // 2, c, k))
    if not judged:
        raise NoBeamCentre("no centre of symmetry: the strong pixels make no spots to pair")
    judged.sort(key=lambda item: -item[0])
    merit, pairs, (cx, cy), peak = judged[0]
    other_merit, runner_up = max(((m, n) for m, n, c, _ in judged[1:]
                                  if np.hypot(c[0] - cx, c[1] - cy) > SAME_PEAK_PX),
                                 default=(0.0, 0))
    where = f"{cx:.1f},{cy:.1f}"
    if pairs < MIN_PAIRS:
        raise NoBeamCentre(f"no centre of symmetry: at best {pairs} Friedel pairs, at {where}")
    if merit < MIN_MERIT_RATIO * other_merit:
        raise NoBeamCentre(f"no centre of symmetry stands out: {pairs} Friedel pairs at "
                           f"{where}, {runner_up} about another point")
    # Refined on the paired spots alone, so that the ghosts' slopes do not lean on
    # the peak; each of SECTORS directions from the centre (a spot and its mate share
    # one) on its own for the spread.
    px, py = _pairs(spots, trusted, cx, cy, agreeing_spots=True)
    x, y = _refined(symmetry.around(strong * _near(px, py, strong.shape), peak), peak)
    sector = np.floor(np.mod(np.arctan2(py - cy, px - cx), np.pi) / np.pi * SECTORS)
    centres = np.array([_refined(symmetry.around(strong * _near(px[mine], py[mine],
                                                                strong.shape), peak), peak)
                        for mine in (sector == k for k in range(SECTORS))
                        if np.count_nonzero(mine) >= 2])
    spread = float(np.sqrt(((centres - centres.mean(axis=0)) ** 2).sum(axis=1).mean())) \
        if len(centres) > 1 else float("nan")
    how = f"centre of symmetry of {pairs} Friedel pairs, {runner_up} about the next best point"
    seen = _beam_seen(background, trusted, x, y)
    if seen:
        how += f"; {seen}"
    return BeamCentre(x=x, y=y, how=how, spread=spread, pairs=pairs, runner_up=runner_up)


def _searched(frames: collections.abc.Sequence) -> collections.abc.Sequence:
    """`frames`, or for a run of more than MOST_FRAMES, BLOCKS runs of consecutive
    frames spread evenly through it, MOST_FRAMES in all (not read here)."""
    if len(frames) <= MOST_FRAMES:
        return frames
    length = MOST_FRAMES // BLOCKS
    starts = np.linspace(0, len(frames) - length, BLOCKS).round().astype(int)
    return _Picked(frames, [int(s) + k for s in starts for k in range(length)])


class _Picked(collections.abc.Sequence):
    """The frames of `frames` at `indices`, read when asked for."""

    def __init__(self, frames, indices):
        self.frames, self.indices = frames, indices

    def __len__(self):
        return len(self.indices)

    def __getitem__(self, k):
        return self.frames[self.indices[k]]


def _stationary(frames, shape) -> np.ndarray:
    """The per-pixel median of up to BACKGROUND_FRAMES frames spread through the run
    (the first present one when none of those is): what stays from frame to frame.
    Raises NoBeamCentre when no frame is present."""
    picks = np.unique(np.linspace(0, len(frames) - 1, min(len(frames), BACKGROUND_FRAMES))
                      .round().astype(int))
    chosen = [frames[int(i)] for i in picks]
    chosen = [f for f in chosen if f is not None] or \
        next(([f] for f in frames if f is not None), [])
    if not chosen:
        raise NoBeamCentre("the run has no frames")
    return np.median(np.stack([_checked(f, shape).astype(np.float32) for f in chosen]), axis=0)


def _checked(frame, shape) -> np.ndarray:
    frame = np.asarray(frame)
    if frame.shape != shape:
        raise ValueError(f"a frame of {frame.shape[-1]} x {frame.shape[0]} pixels; the mask "
                         f"has {shape[1]} x {shape[0]}")
    return frame


def _strong_excess(frames, background, trusted) -> np.ndarray:
    """The strong pixels' excess over `background`, summed over the present frames
    (each read once); untrusted pixels 0."""
    threshold = background + STRONG_SIGMA * np.sqrt(background + 1.0) + STRONG_COUNTS
    total = np.zeros(background.shape)
    for frame in frames:
        if frame is not None:
            frame = _checked(frame, background.shape)
            total += np.where(frame > threshold, frame - background, 0.0)
    total[~trusted] = 0.0
    return total


def _fast_size(n: int) -> int:
    """The least number >= n with no prime factor above 5: FFTs of it are quick."""
    while True:
        m = n
        for p in (2, 3, 5):
            while m % p == 0:
                m //= p
        if m == 1:
            return n
        n += 1


class _Symmetry:
    """Scores every trial centre of images on the detector of `trusted` pixels."""

    def __init__(self, trusted: np.ndarray):
        height, width = trusted.shape
        # 2n - 1 samples hold the autoconvolution of n without wrapping round.
        self.padded = (_fast_size(2 * height - 1), _fast_size(2 * width - 1))
        self.shape = (2 * height, 2 * width)
        self.mask = trusted
        self.trusted = np.fft.rfft2(trusted.astype(float), s=self.padded)

    def score(self, image: np.ndarray) -> np.ndarray:
        """The normalised correlation of sqrt(image) with its point reflection
        through every c, indexed by 2c - 1 (rows, columns): pixel i's centre i + 0.5
        reflects onto pixel j when i + j = 2c - 1. 0 where the overlap is below
        MIN_OVERLAP."""
        weight = np.fft.rfft2(np.sqrt(image), s=self.padded)
        paired = np.fft.irfft2(weight * weight, s=self.padded)
        overlap = np.fft.irfft2(np.fft.rfft2(image, s=self.padded) * self.trusted,
                                s=self.padded)
        rows, columns = self.shape
        paired, overlap = paired[:rows, :columns], overlap[:rows, :columns]
        score = paired / np.maximum(overlap, 1e-12)
        score[overlap < MIN_OVERLAP * image.sum()] = 0.0
        return score

    def around(self, image: np.ndarray, peak: tuple[int, int], reach: int = 3) -> np.ndarray:
        """score(image) within `reach` of the index `peak`, 0 elsewhere, summed
        directly over the pixels where `image` is not 0: quicker than the FFT for
        the sparse images of paired spots."""
        score = np.zeros(self.shape)
        rows, columns = np.nonzero(image)
        values = image[rows, columns]
        height, width = image.shape
        for i in range(max(0, peak[0] - reach), min(self.shape[0], peak[0] + reach + 1)):
            for j in range(max(0, peak[1] - reach), min(self.shape[1], peak[1] + reach + 1)):
                r, c = i - rows, j - columns
                inside = (r >= 0) & (r < height) & (c >= 0) & (c < width)
                mates = image[r[inside], c[inside]]
                overlap = np.sum(values[inside] * self.mask[r[inside], c[inside]])
                if overlap > 0:
                    score[i, j] = np.sum(np.sqrt(values[inside] * mates)) / overlap
        return score


def _local_maxima(score: np.ndarray, count: int) -> list[tuple[int, int]]:
    """The indices of the `count` highest local maxima (over 3 x 3) of `score`."""
    inner = score[1:-1, 1:-1]
    peak = inner > 0
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dy or dx:
                peak &= inner >= score[1 + dy:score.shape[0] - 1 + dy,
                                       1 + dx:score.shape[1] - 1 + dx]
    rows, columns = np.nonzero(peak)
    order = np.argsort(-inner[rows, columns])[:count]
    return [(int(rows[i]) + 1, int(columns[i]) + 1) for i in order]


def _refined(score: np.ndarray, around: tuple[int, int]) -> tuple[float, float]:
    """The centre (x, y) of the highest point of `score` within 2 samples of
    `around`, to a fraction of a sample by a quadratic through its 3 x 3."""
    i0, j0 = max(2, around[0]), max(2, around[1])
    window = score[i0 - 2:i0 + 3, j0 - 2:j0 + 3]
    di, dj = np.unravel_index(np.argmax(window), window.shape)
    i, j = i0 - 2 + int(di), j0 - 2 + int(dj)
    w = score[i - 1:i + 2, j - 1:j + 2].astype(float)
    if w.shape != (3, 3):
        return (j + 1) / 2.0, (i + 1) / 2.0
    gx, gy = (w[1, 2] - w[1, 0]) / 2, (w[2, 1] - w[0, 1]) / 2
    xx, yy = w[1, 2] - 2 * w[1, 1] + w[1, 0], w[2, 1] - 2 * w[1, 1] + w[0, 1]
    xy = (w[2, 2] - w[2, 0] - w[0, 2] + w[0, 0]) / 4
    det = xx * yy - xy * xy
    dx = dy = 0.0
    if det > 0 and xx < 0:
        dx, dy = -(yy * gx - xy * gy) / det, -(xx * gy - xy * gx) / det
        if abs(dx) > 1 or abs(dy) > 1:
            dx = dy = 0.0
    return (j + dx + 1) / 2.0, (i + dy + 1) / 2.0


def _spots(strong: np.ndarray, trusted: np.ndarray) -> tuple[np.ndarray, ...]:
    """The local maxima of `strong` whose 3 x 3 is trusted: (x, y, intensity), the
    centroid and sum of the 3 x 3."""
    height, width = strong.shape
    inner = strong[1:-1, 1:-1]
    peak = inner > 0
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            neighbour = strong[1 + dy:height - 1 + dy, 1 + dx:width - 1 + dx]
            # Of two equal neighbours, the first in row order is the maximum.
            if (dy, dx) < (0, 0):
                peak &= inner > neighbour
            elif (dy, dx) > (0, 0):
                peak &= inner >= neighbour
            peak &= trusted[1 + dy:height - 1 + dy, 1 + dx:width - 1 + dx]
    rows, columns = np.nonzero(peak)
    rows, columns = rows + 1, columns + 1
    total, mx, my = (np.zeros(len(rows)) for _ in range(3))
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            value = strong[rows + dy, columns + dx]
            total += value
            mx += value * dx
            my += value * dy
    return columns + 0.5 + mx / total, rows + 0.5 + my / total, total


def _midpoint_votes(spots, shape: tuple[int, int]) -> list[tuple[int, int]]:
    """The VOTED_CANDIDATES indices 2c - 1 of `shape` (rows, columns) that most
    pairs of the VOTING_SPOTS brightest spots, of intensities within PAIR_RATIO,
    have for their midpoint c: Friedel mates are equally bright and all vote for the
    beam centre."""
    x, y, intensity = spots
    brightest = np.argsort(-intensity)[:VOTING_SPOTS]
    x, y, intensity = x[brightest], y[brightest], intensity[brightest]
    a, b = np.triu_indices(len(x), 1)
    alike = np.abs(np.log(intensity[a] / intensity[b])) < np.log(PAIR_RATIO)
    a, b = a[alike], b[alike]
    rows = np.floor(y[a] + y[b] - 0.5).astype(int)
    columns = np.floor(x[a] + x[b] - 0.5).astype(int)
    inside = (rows >= 1) & (columns >= 1) & (rows < shape[0] - 1) & (columns < shape[1] - 1)
    votes = np.bincount(rows[inside] * shape[1] + columns[inside],
                        minlength=shape[0] * shape[1]).reshape(shape)
    # A midpoint that falls near a bin's edge votes into both neighbours' sum.
    smoothed = votes.astype(float)
    smoothed[1:, :] += votes[:-1, :]
    smoothed[:, 1:] += votes[:, :-1]
    return _local_maxima(smoothed, VOTED_CANDIDATES)


def _pairs(spots, trusted: np.ndarray, cx: float, cy: float, agreeing_spots=False):
    """(agreeing, matched): of the spots whose point reflection through (cx, cy)
    falls on the detector, those with another spot within PAIR_REACH_PX of it
    (matched) and among them those of an intensity within PAIR_RATIO of theirs
    (agreeing). Each pair counts twice, once from each mate. With `agreeing_spots`,
    the (x, y) of the agreeing spots instead."""
    x, y, intensity = spots
    height, width = trusted.shape
    label = np.full((height, width), -1, dtype=np.int64)
    label[np.floor(y).astype(int), np.floor(x).astype(int)] = np.arange(len(x))
    mx, my = 2 * cx - x, 2 * cy - y
    fx, fy = np.floor(mx).astype(int), np.floor(my).astype(int)
    seek = np.flatnonzero((fx >= 1) & (fy >= 1) & (fx < width - 1) & (fy < height - 1)
                          & (np.hypot(x - cx, y - cy) > SELF_PAIR_PX))
    nearest = np.full(len(seek), -1)
    distance = np.full(len(seek), np.inf)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            other = label[fy[seek] + dy, fx[seek] + dx]
            d = np.where(other >= 0, np.hypot(x[other] - mx[seek], y[other] - my[seek]), np.inf)
            closer = d < distance
            nearest[closer], distance[closer] = other[closer], d[closer]
    found = distance < PAIR_REACH_PX
    ratio = intensity[seek[found]] / intensity[nearest[found]]
    if agreeing_spots:
        agree = seek[found][np.abs(np.log(ratio)) < np.log(PAIR_RATIO)]
        return x[agree], y[agree]
    return int(np.count_nonzero(np.abs(np.log(ratio)) < np.log(PAIR_RATIO))), \
        int(np.count_nonzero(found))


def _near(x, y, shape: tuple[int, int], reach: int = 2) -> np.ndarray:
    """1.0 on the pixels within `reach` (a square) of the pixels of the points
    (x, y), 0.0 elsewhere."""
    mask = np.zeros(shape)
    rows, columns = np.floor(y).astype(int), np.floor(x).astype(int)
    for dy in range(-reach, reach + 1):
        for dx in range(-reach, reach + 1):
            mask[np.clip(rows + dy, 0, shape[0] - 1), np.clip(columns + dx, 0, shape[1] - 1)] = 1
    return mask


def _beam_seen(background: np.ndarray, trusted: np.ndarray, x: float, y: float) -> str:
    """What the stationary part of the frames shows at (x, y), in words: the
    unscattered beam, a spot there far above the rest of the frame (with the
    distance of its centroid from (x, y) when the pixels about it are all trusted:
    on the chip cross its centroid is not to be had); a beam stop's shadow, trusted
    pixels around (x, y) that count next to nothing; else ""."""
    i, j = int(y), int(x)
    reach = 4
    rows = slice(max(0, i - reach), i + reach + 1)
    columns = slice(max(0, j - reach), j + reach + 1)
    near, near_trusted = background[rows, columns], trusted[rows, columns]
    level = float(np.median(background[trusted])) if trusted.any() else 0.0
    if near_trusted.any() and near[near_trusted].max() > 20 * max(level, 1.0):
        if not near_trusted.all() or near.shape != (2 * reach + 1, 2 * reach + 1):
            return "the unscattered beam there"
        excess = np.clip(near - level, 0, None)
        ys, xs = np.mgrid[rows, columns] + 0.5
        total = excess.sum()
        off = np.hypot((excess * xs).sum() / total - x, (excess * ys).sum() / total - y)
        return f"the unscattered beam's centroid {off:.2f} px from it"
    if near_trusted.sum() >= 10 and np.median(near[near_trusted]) < 0.2 * level:
        return "a beam stop's shadow there"
    return ""


class RunFrames(collections.abc.Sequence):
    """The frames of a run in counts, read one at a time when asked for: frame k is
    `read(numbers[k])`, an array or None for a missing frame. `paths` names the
    files they are read from, where there are such."""

    def __init__(self, numbers, read, paths=()):
        self.numbers = list(numbers)
        self.read = read
        self.paths = list(paths)

    def __len__(self):
        return len(self.numbers)

    def __getitem__(self, k):
        return self.read(self.numbers[k])


def described_frames(description: dict, directory: str) -> tuple[RunFrames, np.ndarray]:
    """The frames of the run that `description` describes, its CBF files in
    `directory` (read by vexlar.formats.cbf_file, turned into counts with its
    divisor; the files listed missing or excluded left out, an absent one read as
    None), and its trusted pixels (not the widened chip cross, not its untrusted
    regions). Raises Refusal (vexlar.cli.command_line) for a file that cannot be read
    or is not of the run's size."""
    from vexlar.detector import counts
    from vexlar.description import experiment
    from vexlar.look import run_frames

    frames = description["frames"]
    width, height = experiment.image_size(description)
    left_out = set(experiment.left_out(description))
    numbers = [n for n in range(frames["first"], frames["last"] + 1) if n not in left_out]
    paths = {n: os.path.join(directory, experiment.file_name(frames["template"], n))
             for n in numbers}

    def read(number):
        if not os.path.exists(paths[number]):
            return None
        return run_frames.cbf_counts(paths[number], frames["divisor"], (height, width))

    trusted = ~(counts.cross_mask(width, height)
                | experiment.untrusted_mask(description, width, height))
    return RunFrames(numbers, read, paths.values()), trusted


def find_in_run(path: str) -> BeamCentre:
    """The beam centre found from the frames of the run at `path`: an experiment
    description beside its CBF files or an NXmx file of vexlar-nxmx, opened as
    vexlar-look opens it (vexlar.look.run_frames.open_run), its own untrusted pixels
    left out. Raises NoBeamCentre, or Refusal for a run that cannot be read."""
    from vexlar.look import run_frames

    run = run_frames.open_run(path)
    numbers = [n for n in run.numbers if n not in run.missing]
    return find_beam_centre(RunFrames(numbers, run.read), run.trusted)
