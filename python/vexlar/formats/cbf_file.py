# SPDX-License-Identifier: BSD-3-Clause
"""The pixels of one of vexlar's CBF files, read with NumPy alone: no dxtbx, whose
import costs half a second (it brings scikit-learn), and no FabIO, whose refusals of
a damaged file are a Python error's text.

vexlar writes each file through CBFlib as a mini-CBF: a text header, then one binary
section of MIME headers (X-Binary-Size, the element type "signed 32-bit integer",
LITTLE_ENDIAN, Content-MD5, the number of elements and the two dimensions), the
four bytes 0C 1A 04 D5 and the pixels in CBF byte-offset compression: each pixel is
the one before it plus a difference stored in one byte (-127..127), or after the
byte 0x80 in two (little-endian, -32767..32767), or after 0x80 and 0x8000 in four,
or after those and 0x80000000 in eight. The first pixel's difference is from 0.

read() checks what a damaged file breaks, and names it in one line (CbfError): not
a regular file, empty, a TIFF or other file that is no CBF, a header cut short or
missing a field, a binary section shorter than its size, bytes whose MD5 sum is not
the header's, compressed data that does not give the stated number of pixels.
"""

from __future__ import annotations

import base64
import hashlib
import os
import stat

import numpy as np

# The start of every CBF file, and the bytes that open its binary data.
CBF_MAGIC = b"###CBF: VERSION"
BINARY_START = b"\x0c\x1a\x04\xd5"
# The most bytes of one file read: 516 x 516 pixels need at most 9 bytes a pixel,
# and a denoised or summed frame of another read-out size as many.
LARGEST_BYTES = 64 << 20
# The signatures of the files most often mistaken for a CBF one.
OTHER_FORMATS = ((b"II*\x00", "a TIFF file"), (b"MM\x00*", "a TIFF file"),
                 (b"\x89HDF\r\n\x1a\n", "an HDF5 file"), (b"\x89PNG", "a PNG file"))


# The header vexlar writes, line for line. CBFlib stores it as a CIF text field:
# it starts after a ';' and its lines end in CR LF.
VEXLAR_HEADER = (
    "# Detector: TIMEPIX, S/N 24-0109-F",
    "# Pixel_size 55e-6 m x 55e-6 m",
    "# Silicon sensor, thickness 0.000030 m",
    "# Exposure_time 0.0010000 s",
    "# Exposure_period 0.1000000 s",
    "# Tau = 9.0e-2 s",
    "# Count_cutoff 11000 counts",
    "# Threshold_setting: 60 keV",
    "# Gain_setting: low gain (vrf = -0.300)",
    "# N_excluded_pixels = 3072",
    "# Excluded_pixels: badpix_mask.tif",
    "# Flat_field: no_flat_fied_correction.tif",
    "# Trim_file: no_trim_file.bin",
    "# Image_path: /ramdisk/u40731/20141204/Fc-DCF/01/",
    "# Wavelength 0.02508 A",
    "# Detector_distance 0.30000 m",
    "# Detector_Voffset 0.00000 m",
    "# Beam_xy (256.00, 256.00) pixels",
)


def written_by_vexlar(data: bytes) -> bool:
    """True when the CBF file's bytes `data` hold the PILATUS_1.2 convention and
    vexlar's header, line for line."""
    text = data[:data.find(BINARY_START) if BINARY_START in data else len(data)]
    text = text.decode("ascii", "replace").replace("\r\n", "\n")
    if "_array_data.header_convention PILATUS_1.2" not in text:
        return False
    marker = "_array_data.header_contents\n;"
    start = text.find(marker)
    body = text[start + len(marker):] if start >= 0 else ""
    end = body.find("\n;")
    return start >= 0 and end >= 0 and tuple(body[:end].split("\n")) == VEXLAR_HEADER


class CbfError(ValueError):
    """A file that is no readable CBF file of vexlar's; the message says why, as one
    line without the file's name."""


def _fields(header: bytes) -> dict:
    """The MIME fields ("Name: value") of the binary section's header."""
    fields = {}
    for line in header.decode("ascii", "replace").splitlines():
        key, colon, value = line.partition(":")
        if colon:
            fields[key.strip()] = value.strip().rstrip(";").strip()
    return fields


def _whole(fields: dict, name: str) -> int:
    try:
        value = int(fields[name])
    except KeyError:
        raise CbfError(f"no {name} in its binary section's header") from None
    except ValueError:
        raise CbfError(f"its {name} is not a whole number: {fields[name][:40]!r}") from None
    if value < 0:
        raise CbfError(f"its {name} is negative")
    return value


def decode_byte_offset(packed: bytes, count: int) -> np.ndarray:
    """The `count` int32 pixels that the byte-offset compressed `packed` holds; a
    CbfError when it holds another number of them, or ends inside a difference.
    The one-byte differences are summed by NumPy; only the longer ones, where the
    byte 0x80 opens one, are visited one by one. The sums are taken modulo 2**32,
    in int32: every sum is a pixel's value, so that the pixels of an int32 image
    come out exact even where a difference between two needs eight bytes."""
    data = np.frombuffer(packed, dtype=np.uint8)
    size = data.size
    differences = data.view(np.int8).astype(np.int32)
    opened, closed, values = [], [], []
    after = 0  # the first byte that may open a difference
    for at in np.flatnonzero(data == 0x80).tolist():
        if at < after:
            continue  # a byte inside a longer difference
        value, length = None, 1
        for width in (2, 4, 8):
            if at + length + width > size:
                raise CbfError("its compressed pixels end inside a difference")
            value = int.from_bytes(packed[at + length:at + length + width], "little", signed=True)
            length += width
            if value != -(1 << (8 * width - 1)):
                break
        else:
            raise CbfError("its compressed pixels hold a difference of more than 64 bits")
        opened.append(at)
        closed.append(at + length)
        values.append(value)
        after = at + length
    if not opened:
        pixels = np.cumsum(differences, dtype=np.int32)
    else:
        differences[opened] = [(v + (1 << 31)) % (1 << 32) - (1 << 31) for v in values]
        # The bytes after an opening 0x80, up to the difference's end, are no pixel's:
        # for each difference the run opened + 1 .. closed - 1, laid end to end.
        first = np.array(opened, dtype=np.int64) + 1
        lengths = np.array(closed, dtype=np.int64) - first
        runs_start = np.cumsum(lengths) - lengths
        inside = np.repeat(first - runs_start, lengths) + np.arange(lengths.sum())
        keep = np.ones(size, dtype=bool)
        keep[inside] = False
        pixels = np.cumsum(differences[keep], dtype=np.int32)
    if pixels.size != count:
        raise CbfError(f"its compressed pixels are {pixels.size}, its header says {count}")
    return pixels


def read(path: str) -> np.ndarray:
    """The pixel values of the CBF file at `path` as int32 rows (slow axis); CbfError
    for anything of the module's docstring, or OSError's reason as one."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise CbfError(error.strerror or str(error)) from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise CbfError("not a regular file")
        with os.fdopen(fd, "rb", closefd=False) as f:
            data = f.read(LARGEST_BYTES + 1)
    except OSError as error:
        raise CbfError(error.strerror or str(error)) from None
    finally:
        os.close(fd)
    return parse(data)


def parse(data: bytes) -> np.ndarray:
    """The pixel values of a CBF file's bytes `data` as int32 rows; see read()."""
    if not data:
        raise CbfError("the file is empty")
    if len(data) > LARGEST_BYTES:
        raise CbfError(f"more than {LARGEST_BYTES >> 20} MiB, more than any CBF file of vexlar's")
    if not data.startswith(CBF_MAGIC):
        for signature, kind in OTHER_FORMATS:
            if data.startswith(signature):
                raise CbfError(f"{kind}, not a CBF file")
        if CBF_MAGIC.startswith(data):
            raise CbfError("cut short in its first line")
        raise CbfError("not a CBF file (it does not begin with '###CBF: VERSION')")
    start = data.find(BINARY_START)
    if start < 0:
        raise CbfError("cut short before its binary data (or it has none)")
    section = data.rfind(b"--CIF-BINARY-FORMAT-SECTION--", 0, start)
    if section < 0:
        raise CbfError("no binary section before its binary data")
    fields = _fields(data[section:start])
    if b'conversions="x-CBF_BYTE_OFFSET"' not in data[section:start]:
        raise CbfError("its pixels are not in byte-offset compression")
    if "signed 32-bit integer" not in fields.get("X-Binary-Element-Type", ""):
        raise CbfError("its pixels are not signed 32-bit integers")
    size = _whole(fields, "X-Binary-Size")
    fast = _whole(fields, "X-Binary-Size-Fastest-Dimension")
    slow = _whole(fields, "X-Binary-Size-Second-Dimension")
    count = _whole(fields, "X-Binary-Number-of-Elements")
    if fast * slow != count:
        raise CbfError(f"its header says {count} pixels in {fast} x {slow}")
    packed = data[start + len(BINARY_START):start + len(BINARY_START) + size]
    if len(packed) < size:
        raise CbfError(f"cut short: {len(packed)} of its {size} bytes of pixels")
    digest = fields.get("Content-MD5")
    if digest is not None:
        if base64.b64encode(hashlib.md5(packed).digest()).decode("ascii") != digest:
            raise CbfError("its pixels' bytes do not match their MD5 sum (Content-MD5): "
                           "the file is damaged")
    return decode_byte_offset(packed, count).reshape(slow, fast)
