# SPDX-License-Identifier: BSD-3-Clause
"""The frames of a vexlar-nxmx file, read chunk by chunk with checked decoders, so
that a damaged chunk is named instead of crashing the reader or decoding to wrong
pixels.

HDF5's bitshuffle filter (32008) trusts the sizes inside a chunk: a block whose
4-byte compressed size is set huge or to 0 sends its LZ4 decoder past the chunk's
end, and the process dies (SIGSEGV) inside the filter. Here each chunk is read
raw (h5py's read_direct_chunk, no filter run) and its structure is checked before
one byte of it is decoded:

    bytes 0-7    the uncompressed size, big-endian: the frame's height x width x 4
    bytes 8-11   the block size in bytes, big-endian: a positive multiple of 32
    per block    a 4-byte big-endian compressed size, then that many bytes of LZ4
                 data holding the block's bit planes (block values, or the values
                 left in a multiple of 8 for the last block)
    the rest     the fewer than 8 values after the last block, as plain bytes

Every size must fit the chunk exactly. Each block is then decoded by LZ4's
bounds-checked decoder (python3-lz4's lz4.block.decompress with the block's size
as the output's capacity), which refuses input that would read or write out of
bounds, and must give exactly the block's bytes; the bit planes are transposed back
in NumPy. Shuffle + deflate chunks (vexlar-nxmx -z deflate) go through zlib, which
checks its input, and the byte transposition.

LZ4 has no checksum of its own: a changed byte inside LZ4 data mostly decodes to
other pixels. Where the file holds /entry/conversion/frame_checksums (the CRC-32 of
each frame's uncompressed pixel bytes: height x width little-endian int32, row after
row, as zlib's crc32 computes it) a frame whose decoded pixels do not give its
checksum is named as damaged too.
"""

from __future__ import annotations

import zlib

import numpy as np

# HDF5's filter numbers: deflate, shuffle and bitshuffle (with LZ4 as its fourth
# parameter, the compression, = 2).
DEFLATE_FILTER = 1
SHUFFLE_FILTER = 2
BITSHUFFLE_FILTER = 32008
BITSHUFFLE_LZ4 = 2
VALUE_BYTES = 4
HEADER_BYTES = 12
CHECKSUMS = "/entry/conversion/frame_checksums"


class DamagedChunk(ValueError):
    """A chunk whose bytes break its format; the message says where and how."""


class DamagedFrame(ValueError):
    """A frame whose chunk is damaged or whose pixels fail their checksum; the
    message names the frame (from 1, as DIALS numbers them) and the reason."""


# ---------------------------------------------------------------------------
# The checked decoders

# The three rounds of an 8 x 8 bit transposition: rows i and i + s swap the bits
# that the mask picks in row i + s with those s places higher in row i.
_ROUNDS = [(np.uint64(s), np.uint64(m)) for s, m in
           ((1, 0x5555555555555555), (2, 0x3333333333333333), (4, 0x0F0F0F0F0F0F0F0F))]


def unshuffle_bits(planes, blocks: int, count: int) -> np.ndarray:
    """The int32 values of `blocks` blocks of `count` values each (a multiple of 8)
    from their bit planes laid end to end (a bytes-like object, copied): in a block,
    plane 8j + k (bit k of byte j of every value) holds value i's bit at bit i % 8 of
    its byte i / 8."""
    groups = count // 8
    # x[block, j, k, g]: bit r of it is bit k of byte j of value 8g + r. Transposing
    # each 8 x 8 of (k, r) makes x[block, j, r, g] byte j of value 8g + r; the rounds
    # work on 8 bytes g at once (no bit crosses a byte), so g runs to a multiple of 8.
    given = np.frombuffer(planes, np.uint8).reshape(blocks, VALUE_BYTES, 8, groups)
    if groups % 8 == 0:
        x = given.copy()
    else:
        x = np.zeros((blocks, VALUE_BYTES, 8, -(-groups // 8) * 8), np.uint8)
        x[..., :groups] = given
    words = x.view(np.uint64)
    for shift, mask in _ROUNDS:
        s = int(shift)
        rows = words.reshape(blocks, VALUE_BYTES, 8 // (2 * s), 2, s, -1)
        low, high = rows[:, :, :, 0], rows[:, :, :, 1]
        t = ((low >> shift) ^ high) & mask
        high ^= t
        low ^= t << shift
    # Byte j of value 8g + r to its place, one j at a time (faster than one 4-D
    # transposition).
    values = np.empty((blocks, groups, 8, VALUE_BYTES), np.uint8)
    for j in range(VALUE_BYTES):
        values[..., j] = x[:, j, :, :groups].transpose(0, 2, 1)
    return values.view("<i4").reshape(-1)


def _lz4_block(data, size: int, where: str) -> bytes:
    import lz4.block

    try:
        out = lz4.block.decompress(data, uncompressed_size=size)
    except lz4.block.LZ4BlockError:
        raise DamagedChunk(f"{where}: its LZ4 data do not decode to {size} bytes") from None
    if len(out) != size:
        raise DamagedChunk(f"{where}: its LZ4 data decode to {len(out)} bytes, not {size}")
    return out


def decode_bitshuffle_lz4(chunk: bytes, count: int) -> np.ndarray:
    """The `count` int32 values of a bitshuffle + LZ4 chunk (the module's docstring
    gives the layout). Raises DamagedChunk, saying which size or block is wrong,
    for any chunk that does not hold exactly `count` values in that layout; reads
    no byte outside `chunk`."""
    view = memoryview(chunk)
    if len(view) < HEADER_BYTES:
        raise DamagedChunk(f"{len(view)} bytes, shorter than the 12-byte header")
    total = int.from_bytes(view[0:8], "big")
    block_bytes = int.from_bytes(view[8:12], "big")
    if total != count * VALUE_BYTES:
        raise DamagedChunk(f"the header (bytes 0-7) says {total} uncompressed bytes; the frame "
                           f"holds {count * VALUE_BYTES}")
    if block_bytes == 0 or block_bytes % (8 * VALUE_BYTES) != 0:
        raise DamagedChunk(f"the block size (bytes 8-11) is {block_bytes}, not a positive "
                           f"multiple of {8 * VALUE_BYTES}")
    per_block = block_bytes // VALUE_BYTES
    full, rest = divmod(count, per_block)
    last = rest // 8 * 8
    sizes = [per_block] * full + ([last] if last else [])
    end = len(view) - (count - full * per_block - last) * VALUE_BYTES
    position = HEADER_BYTES
    decoded = []
    for number, values in enumerate(sizes, start=1):
        where = f"block {number} (chunk bytes {position}-{position + 3})"
        if position + 4 > end:
            raise DamagedChunk(f"{where}: the chunk ends before the block's size")
        size = int.from_bytes(view[position:position + 4], "big")
        if size == 0 or size > end - position - 4:
            raise DamagedChunk(f"{where}: compressed size {size} does not fit the "
                               f"{end - position - 4} bytes left for the blocks")
        decoded.append(_lz4_block(view[position + 4:position + 4 + size],
                                  values * VALUE_BYTES, where))
        position += 4 + size
    if position != end:
        raise DamagedChunk(f"{end - position} bytes after the last block, where "
                           f"{len(view) - end} bytes of plain values should end the chunk")
    parts = []
    if full:
        parts.append(unshuffle_bits(b"".join(decoded[:full]), full, per_block))
    if last:
        parts.append(unshuffle_bits(decoded[full], 1, last))
    if end < len(view):
        parts.append(np.frombuffer(view[end:], "<i4"))
    return np.concatenate(parts) if len(parts) != 1 else parts[0]


def decode_deflate(chunk: bytes, count: int, shuffled: bool) -> np.ndarray:
    """The `count` int32 values of a deflate chunk, byte-shuffled first when
    `shuffled` (HDF5's shuffle: byte 0 of every value, then byte 1, ...). Raises
    DamagedChunk for data zlib refuses or of another size."""
    try:
        inflater = zlib.decompressobj()
        raw = inflater.decompress(chunk, count * VALUE_BYTES + 1)
    except zlib.error as error:
        raise DamagedChunk(f"its deflate data do not decode ({error})") from None
    if len(raw) != count * VALUE_BYTES or not inflater.eof:
        raise DamagedChunk(f"its deflate data do not decode to the frame's "
                           f"{count * VALUE_BYTES} bytes")
    if inflater.unused_data:
        raise DamagedChunk(f"{len(inflater.unused_data)} bytes after the end of its deflate data")
    values = np.frombuffer(raw, np.uint8)
    if shuffled:
        values = np.ascontiguousarray(values.reshape(VALUE_BYTES, count).T)
    return values.view("<i4").reshape(-1)


def crc32(values: np.ndarray) -> int:
    """The CRC-32 (zlib's) of int32 `values` as little-endian bytes in order."""
    return zlib.crc32(np.ascontiguousarray(values, "<i4")) & 0xFFFFFFFF


# ---------------------------------------------------------------------------
# A file's frames


def pipeline(data) -> list[tuple[int, tuple]]:
    """The filters (number, parameters) of the h5py dataset `data`, in order."""
    plist = data.id.get_create_plist()
    return [plist.get_filter(i)[0:3:2] for i in range(plist.get_nfilters())]


def decoder(filters: list[tuple[int, tuple]]):
    """The checked decoder, (chunk, count) -> values, for a chunk that passed
    `filters`; None for a pipeline that vexlar-nxmx does not write."""
    codes = [code for code, _ in filters]
    if codes == [BITSHUFFLE_FILTER]:
        parameters = tuple(filters[0][1])
        if len(parameters) >= 5 and parameters[2] == VALUE_BYTES \
                and parameters[4] == BITSHUFFLE_LZ4:
            return decode_bitshuffle_lz4
        return None
    if codes == [SHUFFLE_FILTER, DEFLATE_FILTER]:
        return lambda chunk, count: decode_deflate(chunk, count, True)
    if codes == [DEFLATE_FILTER]:
        return lambda chunk, count: decode_deflate(chunk, count, False)
    if codes == []:
        return _plain
    return None


def _plain(chunk: bytes, count: int) -> np.ndarray:
    if len(chunk) != count * VALUE_BYTES:
        raise DamagedChunk(f"{len(chunk)} bytes, not the frame's {count * VALUE_BYTES}")
    return np.frombuffer(chunk, "<i4")


class Frames:
    """The frames of /entry/data/data of an open vexlar-nxmx file (h5py dataset
    `data`: frames x height x width int32, one chunk a frame), `checksums` one
    CRC-32 a frame or None. Raises ValueError naming what is stored otherwise."""

    def __init__(self, data, checksums=None):
        if data.ndim != 3 or data.dtype != np.dtype("<i4"):
            raise ValueError(f"{data.name}: expected frames x height x width int32 values")
        self.count, self.height, self.width = data.shape
        if data.chunks != (1, self.height, self.width):
            raise ValueError(f"{data.name}: expected one chunk a frame, not chunks of "
                             f"{data.chunks}")
        self.filters = pipeline(data)
        if decoder(self.filters) is None:
            raise ValueError(f"{data.name}: compressed with HDF5 filters "
                             f"{[code for code, _ in self.filters]}, which vexlar-nxmx does not "
                             "write")
        if decoder(self.filters) is decode_bitshuffle_lz4:
            try:
                import lz4.block  # noqa: F401
            except ImportError:
                raise ValueError(f"{data.name}: reading its bitshuffle + LZ4 chunks needs Python's "
                                 "lz4 module (Debian: python3-lz4; pip: lz4)") from None
        self.data = data
        self.checksums = checksums

    def written(self, index: int) -> bool:
        """True when frame `index` (from 0) has a chunk; a frame never written (its
        raw files missing) reads back as the fill value, -1."""
        return self.data.id.get_chunk_info_by_coord((index, 0, 0)).byte_offset is not None

    def written_indices(self) -> list[int]:
        """The indices (from 0) of the frames that have a chunk, ascending: asked of
        the chunk index frame by frame, no chunk read."""
        return [i for i in range(self.count) if self.written(i)]

    def read(self, index: int) -> np.ndarray | None:
        """Frame `index` (from 0) as an int32 array of rows, None when it was never
        written. Raises DamagedFrame for a chunk that is damaged or whose pixels
        fail the frame's checksum."""
        if not self.written(index):
            return None
        number = index + 1
        try:
            skipped, chunk = self.data.id.read_direct_chunk((index, 0, 0))
        except (OSError, RuntimeError, ValueError) as error:
            raise DamagedFrame(f"frame {number}: its chunk cannot be read ({error})") from None
        filters = [f for i, f in enumerate(self.filters) if not skipped & (1 << i)]
        decode = decoder(filters)
        if decode is None:
            raise DamagedFrame(f"frame {number}: its chunk skips filters (mask {skipped})")
        try:
            values = decode(chunk, self.height * self.width)
        except DamagedChunk as error:
            raise DamagedFrame(f"frame {number}: damaged chunk: {error}") from None
        if self.checksums is not None:
            stored, found = int(self.checksums[index]), crc32(values)
            if stored != found:
                raise DamagedFrame(f"frame {number}: its pixels' CRC-32 {found:#010x} is not the "
                                   f"{stored:#010x} of {CHECKSUMS}: a damaged chunk")
        return values.reshape(self.height, self.width)
