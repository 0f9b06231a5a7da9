#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Damaged chunks fed to vexlar's checked chunk decoders (vexlar.formats.nxmx_chunks),
for a bounded time: the Python side's counterpart of the libFuzzer targets.

usage: nxmx_chunks.py [--seconds S] [--seed N] [--artifacts DIR] [CORPUS_DIR ...]

Each input is 4 bytes, big-endian, the number of int32 values the chunk must hold,
then the chunk's bytes. The inputs of CORPUS_DIR (fuzz/regressions/nxmx_chunks holds
chunks of vexlar-nxmx's own files) and chunks this script encodes from detector-like
frames of several sizes and block sizes are mutated at random: bits and bytes
changed, the header's and the blocks' size fields set to edge values, the chunk cut,
grown or spliced. The decoders' contract is checked on every input: exactly the
values asked for (int32), or DamagedChunk; an intact input decodes to its values.
Any other exception is a finding: its input goes to ARTIFACTS/nxmx_chunks-SHA1 and
the script exits 1. The input being decoded is kept in ARTIFACTS/nxmx_chunks-current,
so that one that kills the process is at hand. Exits 0 when the time is up.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import random
import sys
import time
import zlib

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "python"))
from vexlar.formats import nxmx_chunks  # noqa: E402


def encode_bitshuffle_lz4(values: np.ndarray, per_block: int) -> bytes:
    """`values` (int32) as a bitshuffle + LZ4 chunk of `per_block` values a block."""
    import lz4.block

    count = len(values)
    chunk = bytearray((count * 4).to_bytes(8, "big") + (per_block * 4).to_bytes(4, "big"))
    done = 0
    while count - done >= 8:
        n = min(per_block, (count - done) // 8 * 8)
        bits = np.unpackbits(values[done:done + n].astype("<i4").view(np.uint8).reshape(n, 4),
                             axis=1, bitorder="little")
        planes = np.packbits(bits.T, axis=1, bitorder="little").tobytes()
        block = lz4.block.compress(planes, store_size=False)
        chunk += len(block).to_bytes(4, "big") + block
        done += n
    return bytes(chunk + values[done:].astype("<i4").tobytes())


def frame(chance: random.Random, count: int) -> np.ndarray:
    """A detector-like frame: mostly small counts, a few bright pixels, some -1."""
    rng = np.random.default_rng(chance.randrange(2**32))
    values = rng.poisson(chance.choice((0.1, 2.0, 30.0)), count).astype(np.int32)
    bright = rng.integers(0, count, max(1, count // 50))
    values[bright] = rng.integers(0, 2**31 - 1, len(bright))
    values[rng.integers(0, count, max(1, count // 100))] = -1
    return values


def seeds(chance: random.Random, corpus: list[str]) -> list[tuple[str, int, bytes, np.ndarray]]:
    """(kind, count, chunk, values or None) for the corpus and for encoded frames."""
    out = []
    for folder in corpus:
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            out.append(("bslz4", int.from_bytes(data[:4], "big"), data[4:], None))
    for count, per_block in ((256, 4096), (960, 32), (999, 8), (4103, 2048), (16384, 4096)):
        values = frame(chance, count)
        out.append(("bslz4", count, encode_bitshuffle_lz4(values, per_block), values))
        shuffled = values.astype("<i4").view(np.uint8).reshape(count, 4).T.tobytes()
        out.append(("deflate", count, zlib.compress(shuffled, 1), values))
    return out


EDGES = (0, 1, 3, 4, 7, 8, 31, 32, 33, 2**16, 2**31 - 1, 2**31, 2**32 - 1, 2**63, 2**64 - 1)


def size_fields(chunk: bytes) -> list[tuple[int, int]]:
    """(offset, width) of the header's fields and of the blocks' size fields, as far
    as they can be followed."""
    fields = [(0, 8), (8, 4)]
    at = 12
    while at + 4 <= len(chunk):
        fields.append((at, 4))
        at += 4 + int.from_bytes(chunk[at:at + 4], "big")
    return fields


def mutate(chance: random.Random, chunk: bytes, count: int) -> bytes:
    data = bytearray(chunk)
    for _ in range(chance.choice((1, 1, 1, 2, 3, 8))):
        how = chance.randrange(7)
        if how == 0 and data:
            data[chance.randrange(len(data))] ^= 1 << chance.randrange(8)
        elif how == 1 and data:
            data[chance.randrange(len(data))] = chance.randrange(256)
        elif how == 2:
            at, width = chance.choice(size_fields(bytes(data)))
            value = chance.choice(EDGES + (count * 4, count * 4 + 4, len(data) - at,
                                           len(data) - at - 4))
            data[at:at + width] = (value % 2**(8 * width)).to_bytes(width, "big")
        elif how == 3:
            del data[chance.randrange(len(data) + 1):]
        elif how == 4:
            data += bytes(chance.randrange(256) for _ in range(chance.randrange(1, 40)))
        elif how == 5 and data:
            a = chance.randrange(len(data))
            b = chance.randrange(a, min(len(data), a + 64) + 1)
            at = chance.randrange(len(data) + 1)
            data[at:at] = data[a:b]
        elif how == 6 and len(data) > 1:
            a = chance.randrange(len(data))
            del data[a:a + chance.randrange(1, 64)]
    return bytes(data)


def decode(kind: str, chunk: bytes, count: int):
    if kind == "bslz4":
        return nxmx_chunks.decode_bitshuffle_lz4(chunk, count)
    return nxmx_chunks.decode_deflate(chunk, count, True)


def check(kind, chunk, count, expected=None) -> tuple[str | None, bool]:
    """(why the decoders broke their contract on this input or None, whether they
    refused it as damaged)."""
    try:
        values = decode(kind, chunk, count)
    except nxmx_chunks.DamagedChunk:
        return (None if expected is None else "an intact chunk refused"), True
    except Exception as error:  # noqa: BLE001 - any other exception is the finding
        return f"{type(error).__name__}: {error}", False
    if not isinstance(values, np.ndarray) or values.dtype != np.dtype("<i4") \
            or values.shape != (count,):
        return f"returned {type(values).__name__} {getattr(values, 'shape', '')} for {count}", False
    if expected is not None and not np.array_equal(values, expected):
        return "an intact chunk decoded to other values", False
    return None, False


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="nxmx_chunks.py")
    p.add_argument("corpus", nargs="*", help="folders of inputs (4-byte count + chunk)")
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--seed", type=int, default=32008)
    p.add_argument("--artifacts", default=os.path.join(HERE, "artifacts"))
    a = p.parse_args(argv)
    chance = random.Random(a.seed)
    os.makedirs(a.artifacts, exist_ok=True)
    current = os.path.join(a.artifacts, "nxmx_chunks-current")
    pool = seeds(chance, a.corpus)
    for kind, count, chunk, values in pool:
        why, _ = check(kind, chunk, count, values)
        if why:
            print(f"seed of {count} values: {why}")
            return 1
    runs, refused = 0, 0
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        kind, count, chunk, _ = chance.choice(pool)
        data = mutate(chance, chunk, count)
        with open(current, "wb") as f:
            f.write(count.to_bytes(4, "big") + data)
        why, damaged = check(kind, data, count)
        runs += 1
        refused += damaged
        if why:
            name = os.path.join(a.artifacts, "nxmx_chunks-" + hashlib.sha1(data).hexdigest())
            os.replace(current, name)
            print(f"finding ({kind}, {count} values): {why}; input in {name}")
            return 1
    os.remove(current)
    print(f"stat::number_of_executed_units: {runs}")
    print(f"stat::refused_as_damaged: {refused}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
