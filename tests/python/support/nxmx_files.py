# SPDX-License-Identifier: BSD-3-Clause
"""Small NXmx files of vexlar-nxmx for the readers' tests, and copies of them with
one chunk or field changed. Run with VEXLAR, VEXLAR_MAKE_SERIES and VEXLAR_NXMX
naming the built programs."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import zlib

import numpy as np

DATA = "/entry/data/data"
CHECKSUMS = "/entry/conversion/frame_checksums"


def write_run(workdir, name, frames=6, missing=(), options=()):
    """vexlar-nxmx's file WORKDIR/NAME.nxs of `frames` generated 512 x 512 read-outs
    (the sample series), raw frames `missing` removed, with vexlar-nxmx `options`
    (-z deflate, say); its path. The raw series and its description are made once
    a folder."""
    raw = os.path.join(workdir, "raw-" + name)
    os.makedirs(raw)
    subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], raw, "1", str(frames)], check=True,
                   capture_output=True)
    for n in missing:
        os.remove(os.path.join(raw, f"frame_value_{n}.bin"))
    cbf = os.path.join(workdir, "cbf-" + name)
    os.makedirs(cbf)
    log = subprocess.run([os.environ["VEXLAR"], "-v", "-d", raw, "-c", f"1:{frames}", "-o",
                          os.path.join(cbf, "x")], check=True, capture_output=True).stdout
    with open(os.path.join(cbf, "vexlar.log"), "wb") as f:
        f.write(log)
    subprocess.run([sys.executable, "-m", "vexlar.description.command",
                    os.path.join(cbf, "vexlar.log"), "--distance", "530", "--axis-angle", "20",
                    "--oscillation", "0.25"], check=True, capture_output=True)
    path = os.path.join(workdir, name + ".nxs")
    subprocess.run([os.environ["VEXLAR_NXMX"], "-e", os.path.join(cbf, "x.vexlar.json"), "-d",
                    raw, *options, "-o", path], check=True, capture_output=True)
    return path


def chunk(path, index) -> bytes:
    """The stored bytes of frame `index`'s chunk (from 0)."""
    import h5py

    with h5py.File(path, "r") as f:
        return bytes(f[DATA].id.read_direct_chunk((index, 0, 0))[1])


def with_chunk(path, out, index, data: bytes) -> str:
    """A copy of the file `path` at `out` whose frame `index` (from 0) holds the
    chunk bytes `data`, written past any filter; `out`."""
    import h5py

    shutil.copyfile(path, out)
    with h5py.File(out, "r+") as f:
        f[DATA].id.write_direct_chunk((index, 0, 0), bytes(data))
    return out


def with_checksums(path, out) -> str:
    """A copy of the file `path` at `out` holding /entry/conversion/frame_checksums
    (zlib's CRC-32 of each frame's pixels as little-endian int32 bytes, 0 for a
    frame never written), computed from the frames as HDF5's filter decodes them,
    unless the file holds them already; `out`."""
    import h5py

    shutil.copyfile(path, out)
    with h5py.File(out, "r+") as f:
        if CHECKSUMS not in f:
            data = f[DATA]
            sums = np.zeros(data.shape[0], dtype=np.uint32)
            for i in range(data.shape[0]):
                if data.id.get_chunk_info_by_coord((i, 0, 0)).byte_offset is not None:
                    sums[i] = zlib.crc32(np.ascontiguousarray(data[i], "<i4").tobytes())
            f[CHECKSUMS] = sums
    return out


def edited(path, out, edit) -> str:
    """A copy of the file `path` at `out`, changed by edit(the copy opened by h5py
    for writing); `out`."""
    import h5py

    shutil.copyfile(path, out)
    with h5py.File(out, "r+") as f:
        edit(f)
    return out


def set_field(field, value, dtype=None):
    """An edit (for edited()) that makes the dataset `field` hold `value`, of the
    dtype it had (or `dtype`), keeping its attributes; None removes it."""

    def edit(f):
        kept = f[field].dtype, dict(f[field].attrs)
        del f[field]
        if value is not None:
            f[field] = np.asarray(value, dtype=dtype or kept[0])
            f[field].attrs.update(kept[1])

    return edit


def set_attribute(field, name, value):
    """An edit (for edited()) that sets the attribute `name` of `field`."""

    def edit(f):
        f[field].attrs[name] = value

    return edit
