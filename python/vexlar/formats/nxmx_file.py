# SPDX-License-Identifier: BSD-3-Clause
"""What an NXmx file of vexlar-nxmx says of its run, read with h5py alone: for the
format class and for the tools that describe the file to other programs (XDS
through its HDF5 plugin durin).

The file holds frames x height x width pixels under /entry/data/data, one chunk a
frame; a frame whose raw files were missing was never written, so its chunk is not
allocated and reads back as the fill value -1. /entry/conversion records what no
NXmx field holds: the program, the long-pixel divisor (-X), the read-outs summed a
frame (-s) and each frame's checksum. Vectors are in the NeXus (McStas) frame, which
is DIALS's turned half a turn about y.

Every field read here is checked by the rule of the experiment description's key it
stands for (vexlar.description.rules), so that a file altered after vexlar-nxmx wrote
it is refused in one line naming the field (FileError), as a description is; the
frames themselves are read through the checked decoders of nxmx_chunks.
"""

from __future__ import annotations

import h5py
import numpy as np

from vexlar.description import experiment, rules
from vexlar.detector.geometry import readout_size
from vexlar.formats import nxmx_chunks

# What vexlar-nxmx writes as /entry/conversion/program.
PROGRAM = "vexlar-nxmx"

# durin hands XDS a pixel as masked (-1 or -2) only when one of these bits of
# pixel_mask is set; vexlar-nxmx keeps the description's untrusted regions in bit 8,
# the NXmx user mask, which durin does not read.
DURIN_MASK_BITS = 0xFF
# The most frames a file holds: the description's largest frame number.
MAX_FRAMES = 65535


class FileError(ValueError):
    """A field of the file that is absent or breaks its rule; the message is
    "FIELD: reason", the field by its path in the file."""


BEAM = "/entry/instrument/beam"
DETECTOR = "/entry/instrument/detector"
CONVERSION = "/entry/conversion"
DATA = "/entry/data/data"
OMEGA = "/entry/sample/transformations/omega"
OMEGA_END = "/entry/sample/transformations/omega_end"
PROBE = "/entry/source/probe"
# The file's probe names and the description's.
PROBES = {"electron": "electron", "x-ray": "xray", "xray": "xray"}


def _text(dataset) -> str:
    value = dataset[()]
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


def _values(f, path, attribute=None) -> list:
    """The numbers of the dataset at `path` of the open file `f` (or of its
    `attribute`) as Python ints or floats, flattened; FileError naming the field when
    it is absent or holds no numbers."""
    node = f.get(path)
    name = path if attribute is None else f"{path}@{attribute}"
    if not isinstance(node, h5py.Dataset):
        raise FileError(f"{name}: missing")
    if attribute is not None and attribute not in node.attrs:
        raise FileError(f"{name}: missing")
    value = np.asarray(node[()] if attribute is None else node.attrs[attribute])
    if value.dtype.kind not in "iuf":
        raise FileError(f"{name}: expected numbers, not {value.dtype}")
    return value.reshape(-1).tolist()


def _field(f, path, key, known=None, single=True, attribute=None):
    """The value of the field at `path` if it passes the rule of the description key
    `key` that it stands for (one number when `single`); else FileError naming the
    field and the rule's words."""
    values = _values(f, path, attribute)
    name = path if attribute is None else f"{path}@{attribute}"
    if single and len(values) != 1:
        raise FileError(f"{name}: expected one number, not {len(values)}")
    value = values[0] if single else values
    try:
        rules.check_value(key, value, known, single=single)
    except experiment.DescriptionError as error:
        raise FileError(f"{name}: {error} (holds {_shown(value)})") from None
    return value


def _shown(value) -> str:
    if isinstance(value, list):
        return "[" + ", ".join(_shown(v) for v in value[:4]) + (", ..." if len(value) > 4 else "") + "]"
    return repr(value) if isinstance(value, float) else str(value)


def is_vexlar_nxmx(path) -> bool:
    """True for an HDF5 file at `path` whose /entry is an NXmx entry written by
    vexlar-nxmx. Raises OSError for a file HDF5 cannot open."""
    with h5py.File(path, "r") as f:
        definition = f.get("/entry/definition")
        program = f.get("/entry/conversion/program")
        return (isinstance(definition, h5py.Dataset) and _text(definition) == "NXmx"
                and isinstance(program, h5py.Dataset) and _text(program) == PROGRAM)


def cap(detector: h5py.Group) -> int:
    """The pixel value at which a pixel under the NXdetector `detector` of a
    vexlar-nxmx file is saturated: its saturation_value + 1, since vexlar-nxmx writes
    the largest value below the cap (11809 for the counter's 11810 counts a
    read-out, 11810 x -s - 1 for summed frames, one below the description's
    detector.saturation x -s where it sets another)."""
    return int(np.asarray(detector["saturation_value"][()]).reshape(-1)[0]) + 1


def saturated_value(path) -> int:
    """cap() of the vexlar-nxmx file at `path`."""
    with h5py.File(path, "r") as f:
        return cap(f[DETECTOR])


def frames(f: h5py.File) -> nxmx_chunks.Frames:
    """The frames of the open vexlar-nxmx file `f`, read through the checked
    decoders, with the file's frame checksums where it holds them. Raises FileError
    naming a field that is absent or of another shape than the frames."""
    data = f.get(DATA)
    if not isinstance(data, h5py.Dataset):
        raise FileError(f"{DATA}: missing")
    try:
        held = nxmx_chunks.Frames(data)
    except ValueError as error:
        raise FileError(str(error)) from None
    if readout_size(held.width) is None or readout_size(held.height) is None \
            or held.width * held.height > rules.MAX_IMAGE_PIXELS \
            or not 1 <= held.count <= MAX_FRAMES:
        raise FileError(f"{DATA}: {held.count} frames of {held.width} x {held.height} pixels: "
                        f"expected 1 to {MAX_FRAMES} frames of an expanded read-out "
                        f"(516 x 516 for 512 x 512) of at most {rules.MAX_IMAGE_PIXELS} pixels")
    if nxmx_chunks.CHECKSUMS in f:
        node = f[nxmx_chunks.CHECKSUMS]
        sums = np.asarray(node[()]) if isinstance(node, h5py.Dataset) else np.zeros(0)
        if sums.dtype.kind not in "iu" or sums.shape != (held.count,) \
                or (sums.size and (sums.min() < 0 or sums.max() > 0xFFFFFFFF)):
            raise FileError(f"{nxmx_chunks.CHECKSUMS}: expected one CRC-32 (0 to 4294967295) "
                            f"for each of the {held.count} frames")
        held.checksums = sums.astype(np.int64)
    return held


def geometry(f: h5py.File) -> dict:
    """What the open vexlar-nxmx file `f` says of its run besides the pixels, each
    field checked by the rule of the description key it stands for: the wavelength
    (A), distance (mm), beam centre (expanded pixels), pixel size (mm), the long-pixel
    divisor and frames summed, the saturation in counts, the rotation axis in DIALS's
    frame (the file's is NeXus's, a half turn about y away), each frame's start and
    end angle (degrees), the probe, the pixel_mask (rows) and the frames
    (nxmx_chunks.Frames). Raises FileError naming the first field that is absent or
    breaks its rule."""
    held = frames(f)
    summed = _field(f, f"{CONVERSION}/frames_summed", "frames.sum")
    divisor = _field(f, f"{CONVERSION}/long_pixel_divisor", "frames.divisor")
    known = {"frames.sum": summed}
    saturation = _field(f, f"{DETECTOR}/saturation_value", "detector.saturation",
                        {"frames.sum": summed * divisor}) + 1
    x, y, z = _field(f, OMEGA, "goniometer.axis", single=False, attribute="vector")
    starts = _angles(f, OMEGA, held.count)
    ends = _angles(f, OMEGA_END, held.count)
    widths = ends - starts
    _field_value(OMEGA_END, "goniometer.oscillation", float(widths[0]) / summed)
    if not np.allclose(widths, widths[0], rtol=1e-9, atol=1e-9):
        raise FileError(f"{OMEGA_END}: expected frames of one width (omega_end - omega), "
                        f"not {float(widths.min()):g} to {float(widths.max()):g} deg")
    probe = f.get(PROBE)
    probe = _text(probe) if isinstance(probe, h5py.Dataset) else None
    if probe not in PROBES:
        raise FileError(f"{PROBE}: expected \"electron\" or \"x-ray\"")
    mask = f.get(f"{DETECTOR}/pixel_mask")
    mask = np.asarray(mask[()]) if isinstance(mask, h5py.Dataset) else None
    if mask is None or mask.dtype.kind not in "iu" or mask.shape != (held.height, held.width):
        raise FileError(f"{DETECTOR}/pixel_mask: expected {held.height} rows of {held.width} "
                        "whole numbers, as the frames")
    return {
        "wavelength": _field(f, f"{BEAM}/incident_wavelength", "beam.wavelength"),
        "distance": _field(f, f"{DETECTOR}/distance", "detector.distance"),
        "beam_centre": (_field(f, f"{DETECTOR}/beam_center_x", "detector.beam_centre"),
                        _field(f, f"{DETECTOR}/beam_center_y", "detector.beam_centre")),
        "pixel_size": _field(f, f"{DETECTOR}/x_pixel_size", "detector.pixel_size", known),
        "divisor": divisor,
        "summed": summed,
        "saturation": saturation // divisor,
        "axis": (0.0 - x, y, 0.0 - z),
        "starts": starts,
        "ends": ends,
        "probe": PROBES[probe],
        "mask": mask,
        "frames": held,
    }


def _field_value(name, key, value):
    try:
        rules.check_value(key, value)
    except experiment.DescriptionError as error:
        raise FileError(f"{name}: {error} (holds {_shown(value)})") from None


def _angles(f, path, count) -> np.ndarray:
    """One angle a frame (degrees) from the field at `path`: `count` finite numbers,
    rising, the first in the range of the description's start."""
    values = _values(f, path)
    if len(values) != count:
        raise FileError(f"{path}: expected {count} angles, one a frame, not {len(values)}")
    _field_value(path, "goniometer.start", values[0])
    angles = np.asarray(values, dtype=float)
    if not np.all(np.isfinite(angles)) or (count > 1 and not np.all(np.diff(angles) > 0)):
        raise FileError(f"{path}: expected rising finite angles")
    return angles


def read(path) -> tuple[dict, np.ndarray]:
    """The run of the vexlar-nxmx file at `path` as an experiment description whose
    frames are the file's (numbered from 1, the missing ones those never written),
    and the file's pixel_mask (rows). Raises experiment.DescriptionError for a file
    that is not vexlar-nxmx's, FileError for a field that is absent or breaks its
    rule, OSError for a file that cannot be read."""
    if not is_vexlar_nxmx(path):
        raise experiment.DescriptionError("not an NXmx file written by vexlar-nxmx")
    with h5py.File(path, "r") as f:
        held = geometry(f)
        count, width, height = held["frames"].count, held["frames"].width, held["frames"].height
        written = set(held["frames"].written_indices())
        summed = held["summed"]
        description = {
            "format": experiment.FORMAT, "version": experiment.VERSION,
            "frames": {
                "template": experiment.template_of("frame", count), "first": 1, "last": count,
                "missing": [k + 1 for k in range(count) if k not in written],
                "raw_first": 1, "raw_last": count * summed, "sum": summed,
                "divisor": held["divisor"],
                "readout": [readout_size(width), readout_size(height)],
            },
            "beam": {"wavelength": held["wavelength"], "probe": held["probe"]},
            "detector": {
                "distance": held["distance"],
                "beam_centre": list(held["beam_centre"]),
                "pixel_size": held["pixel_size"],
                "saturation": held["saturation"],
                "untrusted": [],
            },
            # The description's oscillation is per raw frame.
            "goniometer": {"axis": list(held["axis"]), "start": float(held["starts"][0]),
                           "oscillation": float(held["ends"][0] - held["starts"][0]) / summed},
        }
    try:
        experiment.validate(description)
    except experiment.DescriptionError as error:
        raise FileError(f"the run it describes: {error}") from None
    return description, held["mask"]


def untrusted_by_durin(mask: np.ndarray) -> np.ndarray:
    """The pixels (True) that durin hands XDS as masked: pixel_mask & 0xFF."""
    return (mask & DURIN_MASK_BITS) != 0


def untrusted_beyond_durin(mask: np.ndarray) -> np.ndarray:
    """The pixels (True) that pixel_mask marks in a bit durin ignores."""
    return (mask & ~DURIN_MASK_BITS) != 0
