# SPDX-License-Identifier: BSD-3-Clause
"""A converted run as vexlar-look reads it: its geometry, its trusted pixels and its
frames in counts, one at a time, from either of vexlar's outputs.

- An experiment description standing beside its CBF files (docs/experiment.md):
  the files are named from its template, read by cbf_file and turned into counts
  with the description's divisor, as the format class does (counts.to_counts).
  Untrusted are the widened chip cross (its pixels copy one long read-out pixel)
  and the description's regions. A frame is missing when the description lists it
  (as missing or excluded) or its file is absent.
- An NXmx file written by vexlar-nxmx (docs/nxmx.md): /entry/data/data read frame
  by frame through h5py, divided by /entry/conversion/long_pixel_divisor; untrusted
  are the pixels of /entry/instrument/detector/pixel_mask that are not 0. A missing
  frame is a chunk never written, found in the chunk index (no chunk is read for
  it); every chunk is checked and decoded by vexlar.formats.nxmx_chunks. Its frames
  are numbered from 1 in the order of the file, as DIALS numbers them.

Coordinates are DIALS's: pixel (i, j) spans x = i..i + 1 along the fast axis and
y = j..j + 1 down the slow axis; arrays are rows of the slow axis.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import re
import sys
from typing import Callable, Iterator

import numpy as np

from vexlar.detector import counts
from vexlar.description import experiment
from vexlar.cli.command_line import Refusal, require_regular_file
from vexlar.detector.geometry import PIXEL_MM
from vexlar.formats import cbf_file

HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


@dataclasses.dataclass
class Run:
    """What vexlar-look needs of a run. `numbers` are the frame numbers in order,
    `angles` their (start, width) in degrees, increasing as DIALS takes them;
    `missing` those without data; `trusted` a bool array of rows; `saturation` the
    counts at which a pixel is saturated; `read(number)` the frame's counts as an
    int32 array of rows (untrusted pixels included, as stored), or None when it
    has no data."""

    name: str
    source: str
    width: int
    height: int
    numbers: list
    angles: dict
    missing: set
    trusted: np.ndarray
    saturation: int
    beam_centre: tuple
    axis: tuple
    distance: float
    wavelength: float
    pixel_mm: float
    read: Callable[[int], "np.ndarray | None"]
    absent: list = dataclasses.field(default_factory=list)

    def frames(self, numbers) -> Iterator[tuple[int, "np.ndarray | None"]]:
        """(number, counts or None) for each of `numbers`, one frame at a time; a
        frame found without data on reading joins `missing`."""
        for number in numbers:
            values = None if number in self.missing else self.read(number)
            if values is None:
                self.missing.add(number)
            yield number, values


def open_run(path: str) -> Run:
    """The run of `path`: an NXmx file (by its HDF5 signature) or an experiment
    description. Raises Refusal naming the file for anything that is neither, a
    file that is not a regular file (a FIFO, a directory), or one that cannot be
    read."""
    require_regular_file(path)
    try:
        with open(path, "rb") as f:
            head = f.read(len(HDF5_SIGNATURE))
    except OSError as error:
        raise Refusal(f"{path}: {error.strerror}") from None
    if head == HDF5_SIGNATURE:
        return _nxmx_run(path)
    return _described_run(path)


def _described_run(path: str) -> Run:
    """The run of the description at `path`, its CBF files beside it; Refusal for a
    description that load() refuses."""
    try:
        description = experiment.load(path)
    except experiment.DescriptionError as error:
        raise Refusal(str(error)) from None
    frames = description["frames"]
    detector = description["detector"]
    width, height = experiment.image_size(description)
    # The files' size against the description's before anything of that size is
    # made: a read-out the rules allow (up to 2**31 pixels) may be far beyond the
    # files' and beyond memory.
    try:
        experiment.check_files_beside(description, path)
    except experiment.DescriptionError as error:
        raise Refusal(str(error)) from None
    directory = os.path.dirname(path)
    numbers = list(range(frames["first"], frames["last"] + 1))
    names = {n: os.path.join(directory, experiment.file_name(frames["template"], n))
             for n in numbers}
    listed = set(experiment.left_out(description))
    absent = [n for n in numbers if n not in listed and not os.path.exists(names[n])]
    divisor = frames["divisor"]
    warned = []

    def read(number):
        name = names[number]
        values = cbf_values(name, (height, width))
        # As the format class: a file the description does not fit is warned of once
        # and read with the divisor it shows.
        stale = experiment.stale_counts(description, values)
        if stale is None:
            return counts.to_counts(values, divisor)
        if not warned:
            warned.append(name)
            print(f"vexlar-look: warning: {name}: {stale}; {experiment.STALE_ADVICE} ({path})",
                  file=sys.stderr)
        return counts.to_counts(values, max(counts.pixel_divisor(values), 1))

    # The output root: the template without its number's run of '#' (a '#' of the
    # root itself stays, as in r#1_###.cbf) and the "_" before it.
    stem = re.sub(r"_?#+[.]cbf$", "", frames["template"]) or frames["template"]
    with held_in_memory(path, width, height):
        trusted = ~(counts.cross_mask(width, height)
                    | experiment.untrusted_mask(description, width, height))
    return Run(
        name=stem, source=path, width=width, height=height, numbers=numbers,
        angles={n: experiment.file_oscillation(description, n) for n in numbers},
        missing=listed | set(absent),
        trusted=trusted,
        saturation=int(detector["saturation"]),
        beam_centre=tuple(float(v) for v in detector["beam_centre"]),
        axis=tuple(float(v) for v in experiment.rotation(description)[0]),
        distance=float(detector["distance"]),
        wavelength=float(description["beam"]["wavelength"]),
        pixel_mm=float(detector.get("pixel_size", PIXEL_MM)),
        read=read, absent=absent)


@contextlib.contextmanager
def held_in_memory(path: str, width: int, height: int):
    """A context in which arrays of the run's frames are made; Refusal naming the
    run and its size when memory runs out."""
    try:
        yield
    except MemoryError:
        raise Refusal(f"{path}: frames of {width} x {height} pixels: not enough memory to "
                      "hold them") from None


def cbf_values(name: str, shape: tuple[int, int]) -> np.ndarray:
    """The pixel values of the CBF file `name` of a described run; Refusal naming the
    file when it cannot be read or its image is not `shape` (rows, columns), as the
    description says."""
    values = _read_cbf(name)
    if values.shape != tuple(shape):
        raise Refusal(f"{name}: {values.shape[1]} x {values.shape[0]} pixels; the "
                      f"description says {shape[1]} x {shape[0]}")
    return values


def cbf_counts(name: str, divisor: int, shape: tuple[int, int]) -> np.ndarray:
    """cbf_values divided by the run's `divisor` into counts (counts.to_counts)."""
    return counts.to_counts(cbf_values(name, shape), divisor)


def _read_cbf(name: str) -> np.ndarray:
    """The pixel values of one CBF file (cbf_file.read, which checks its MD5 sum);
    Refusal naming the file and what is wrong with it, in one line. A name that is
    not a regular file (a FIFO would block the read for ever, a device never end)
    is refused unread."""
    try:
        return cbf_file.read(name)
    except cbf_file.CbfError as error:
        raise Refusal(f"{name}: cannot read the CBF file ({error})") from None


def _nxmx_run(path: str) -> Run:
    """The run of the NXmx file at `path` (kept open while the run is read); Refusal
    naming the field for an HDF5 file without vexlar-nxmx's fields or with one that
    breaks its rule. The missing frames are those whose chunk was never written,
    found in the chunk index without reading a chunk."""
    import h5py

    from vexlar.formats import nxmx_chunks
    from vexlar.formats import nxmx_file as nxmx

    try:
        f = h5py.File(path, "r")
        held = nxmx.geometry(f)
        frames = held["frames"]
        written = set(frames.written_indices())
    except nxmx.FileError as error:
        raise Refusal(f"{path}: {error}") from None
    except MemoryError:
        raise Refusal(f"{path}: not enough memory to hold its pixel mask") from None
    except (OSError, KeyError, ValueError, TypeError) as error:
        raise Refusal(f"{path}: not an NXmx file of vexlar-nxmx ({error})") from None
    starts, ends, divisor = held["starts"], held["ends"], held["divisor"]
    geometry = {
        "trusted": held["mask"] == 0,
        "saturation": held["saturation"],
        "beam_centre": held["beam_centre"],
        "distance": held["distance"],
        "wavelength": held["wavelength"],
        "pixel_mm": held["pixel_size"],
    }
    numbers = list(range(1, frames.count + 1))

    def read(number):
        # Each chunk is checked before it is decoded: a damaged one (or one whose
        # pixels fail the file's checksum) refuses the file, naming the frame.
        try:
            values = frames.read(number - 1)
        except nxmx_chunks.DamagedFrame as error:
            raise Refusal(f"{path}: {error}") from None
        if values is None:
            return None
        return counts.to_counts(values, divisor)

    return Run(name=os.path.splitext(os.path.basename(path))[0], source=path,
               width=frames.width, height=frames.height, numbers=numbers,
               angles={n: (float(starts[n - 1]), float(ends[n - 1] - starts[n - 1]))
                       for n in numbers},
               missing={n for n in numbers if n - 1 not in written}, axis=held["axis"],
               read=read, **geometry)


def describe_geometry(run: Run) -> dict:
    """The run's geometry as frames.json records it."""
    return {"name": run.name, "source": run.source, "image_size": [run.width, run.height],
            "beam_centre": list(run.beam_centre), "axis": list(run.axis),
            "distance": run.distance, "wavelength": run.wavelength, "pixel_size": run.pixel_mm,
            "saturation": run.saturation}

