# SPDX-License-Identifier: BSD-3-Clause
"""What an NXmx file of vexlar-nxmx says of its run, read with h5py alone: for the
format class and for the tools that describe the file to other programs (XDS
through its HDF5 plugin durin).

The file holds frames x height x width pixels under /entry/data/data, one chunk a
frame; a frame whose raw files were missing was never written, so its chunk is not
allocated and reads back as the fill value -1. /entry/conversion records what no
NXmx field holds: the program, the long-pixel divisor (-X) and the read-outs summed
a frame (-s). Vectors are in the NeXus (McStas) frame, which is DIALS's turned half
a turn about y.
"""

from __future__ import annotations

import h5py
import numpy as np

from vexlar.description import experiment
from vexlar.detector.geometry import readout_size

# What vexlar-nxmx writes as /entry/conversion/program.
PROGRAM = "vexlar-nxmx"

# durin hands XDS a pixel as masked (-1 or -2) only when one of these bits of
# pixel_mask is set; vexlar-nxmx keeps the description's untrusted regions in bit 8,
# the NXmx user mask, which durin does not read.
DURIN_MASK_BITS = 0xFF


def _text(dataset) -> str:
    value = dataset[()]
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


def _number(group, name) -> float:
    return float(np.asarray(group[name][()]).reshape(-1)[0])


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
    return int(_number(detector, "saturation_value")) + 1


def saturated_value(path) -> int:
    """cap() of the vexlar-nxmx file at `path`."""
    with h5py.File(path, "r") as f:
        return cap(f["/entry/instrument/detector"])


def written_frames(data: h5py.Dataset) -> set[int]:
    """The indices (from 0) of the frames of `data` whose chunk is allocated."""
    space = data.id
    return {space.get_chunk_info(i).chunk_offset[0] for i in range(space.get_num_chunks())}


def geometry(f: h5py.File) -> dict:
    """What the open vexlar-nxmx file `f` says of its run besides the pixels: the
    wavelength (A), distance (mm), beam centre (expanded pixels), pixel size (mm),
    the long-pixel divisor and frames summed, the saturation in counts, the rotation
    axis in DIALS's frame (the file's is NeXus's, a half turn about y away), each
    frame's start and end angle (degrees) and the pixel_mask (rows). Raises KeyError
    or OSError for a file without these fields."""
    detector = f["/entry/instrument/detector"]
    conversion = f["/entry/conversion"]
    divisor = int(_number(conversion, "long_pixel_divisor"))
    omega = f["/entry/sample/transformations/omega"]
    x, y, z = (float(v) for v in omega.attrs["vector"])
    return {
        "wavelength": _number(f["/entry/instrument/beam"], "incident_wavelength"),
        "distance": _number(detector, "distance"),
        "beam_centre": (_number(detector, "beam_center_x"), _number(detector, "beam_center_y")),
        "pixel_size": _number(detector, "x_pixel_size"),
        "divisor": divisor,
        "summed": int(_number(conversion, "frames_summed")),
        "saturation": cap(detector) // max(divisor, 1),
        "axis": (0.0 - x, y, 0.0 - z),
        "starts": np.asarray(omega[()], dtype=float).reshape(-1),
        "ends": np.asarray(f["/entry/sample/transformations/omega_end"][()],
                           dtype=float).reshape(-1),
        "mask": np.asarray(detector["pixel_mask"][()]),
    }


def read(path) -> tuple[dict, np.ndarray]:
    """The run of the vexlar-nxmx file at `path` as an experiment description whose
    frames are the file's (numbered from 1, the missing ones those never written),
    and the file's pixel_mask (rows). Raises experiment.DescriptionError for a file
    that is not vexlar-nxmx's, OSError or KeyError for one that cannot be read."""
    if not is_vexlar_nxmx(path):
        raise experiment.DescriptionError("not an NXmx file written by vexlar-nxmx")
    with h5py.File(path, "r") as f:
        data = f["/entry/data/data"]
        count, height, width = data.shape
        written = written_frames(data)
        held = geometry(f)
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
            "beam": {"wavelength": held["wavelength"], "probe": _text(f["/entry/source/probe"])},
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
    return description, held["mask"]


def untrusted_by_durin(mask: np.ndarray) -> np.ndarray:
    """The pixels (True) that durin hands XDS as masked: pixel_mask & 0xFF."""
    return (mask & DURIN_MASK_BITS) != 0


def untrusted_beyond_durin(mask: np.ndarray) -> np.ndarray:
    """The pixels (True) that pixel_mask marks in a bit durin ignores."""
    return (mask & ~DURIN_MASK_BITS) != 0
