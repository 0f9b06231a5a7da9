# SPDX-License-Identifier: BSD-3-Clause
"""Damaged chunks of vexlar-nxmx's file, read by every reader of vexlar's that has
the frames: vexlar-look and the NXmx class through dxtbx (each in a process of its
own, which must end by itself: a reader that crashes fails the test). HDF5's
bitshuffle filter dies with SIGSEGV on some of these chunks (the control below).

One table of damaged chunks: each field of the bitshuffle header (the uncompressed
size, the block size, the first and the last block's compressed size), the chunk
cut short or grown, deflate data cut and changed; and random byte changes inside
the LZ4 data. Every reader must name the frame and the reason, or, for a random
change that leaves the structure whole, hand over exactly the true pixels where the
file holds frame checksums.

Run by CTest with VEXLAR, VEXLAR_MAKE_SERIES and VEXLAR_NXMX naming the built
programs.
"""

from __future__ import annotations

import json
import os
import random
import subprocess
import sys
import tempfile
import textwrap
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import environments  # noqa: E402
import nxmx_files  # noqa: E402
from vexlar.formats import nxmx_chunks  # noqa: E402

# The frame (from 0) that each damaged copy changes, and the frames of the file.
DAMAGED, FRAMES = 2, 5
# Random byte changes inside the first block's LZ4 data, per file.
RANDOM_CHANGES = 12


def put(data: bytes, at: int, value: int, size: int) -> bytes:
    """`data` with the big-endian `size`-byte field at `at` set to `value`."""
    return data[:at] + value.to_bytes(size, "big") + data[at + size:]


def last_block_field(chunk: bytes) -> int:
    """The offset of the last block's compressed-size field of a bitshuffle chunk."""
    at, end = 12, len(chunk)
    while True:
        size = int.from_bytes(chunk[at:at + 4], "big")
        if at + 4 + size >= end:
            return at
        at += 4 + size


# Each case: a name and the damaged chunk made from the intact one.
BITSHUFFLE_CASES = {
    "uncompressed size 0": lambda c: put(c, 0, 0, 8),
    "uncompressed size one value more": lambda c: put(c, 0, int.from_bytes(c[:8], "big") + 4, 8),
    "uncompressed size huge": lambda c: put(c, 0, 2**64 - 1, 8),
    "block size 0": lambda c: put(c, 8, 0, 4),
    "block size not a multiple of 32": lambda c: put(c, 8, 16380, 4),
    "block size halved": lambda c: put(c, 8, int.from_bytes(c[8:12], "big") // 2, 4),
    "block size huge": lambda c: put(c, 8, 2**32 - 32, 4),
    "first block's size huge": lambda c: put(c, 12, 2**32 - 1, 4),
    "first block's size 0": lambda c: put(c, 12, 0, 4),
    "first block's size one more": lambda c: put(c, 12, int.from_bytes(c[12:16], "big") + 1, 4),
    "first block's size one less": lambda c: put(c, 12, int.from_bytes(c[12:16], "big") - 1, 4),
    "last block's size huge": lambda c: put(c, last_block_field(c), 2**31, 4),
    "last block's size 0": lambda c: put(c, last_block_field(c), 0, 4),
    "LZ4 data zeroed": lambda c: c[:16] + bytes(len(c) - 16),
    "cut short": lambda c: c[:-100],
    "cut after the header": lambda c: c[:12],
    "five bytes": lambda c: c[:5],
    "grown by 8 bytes": lambda c: c + bytes(8),
}
DEFLATE_CASES = {
    "deflate data cut short": lambda c: c[:-50],
    "deflate data zeroed": lambda c: c[:2] + bytes(len(c) - 2),
    "deflate data grown": lambda c: c + b"\x00" * 8,
}

# Reads every frame of each file named on the command line through vexlar's NXmx
# class as dials.import takes it, and prints one JSON line per file: the CRC-32 of
# every frame's pixels, or the error's message.
CLASS_READER = textwrap.dedent("""
    import json, sys, zlib
    import dxtbx
    for path in sys.argv[1:]:
        try:
            image = dxtbx.load(path)
            assert type(image).__name__ == "FormatNXmxVexlar", type(image).__name__
            sums = [zlib.crc32(image.get_raw_data(i)[0].as_numpy_array().astype("<i4").tobytes())
                    for i in range(image.get_num_images())]
            print(json.dumps({"path": path, "sums": sums}), flush=True)
        except Exception as error:
            print(json.dumps({"path": path, "type": type(error).__name__,
                              "error": str(error)}), flush=True)
""")


def class_reads(paths) -> dict:
    """{path: what CLASS_READER printed} for `paths`, read in one process; raises
    AssertionError when the process does not end by itself with status 0 (a crash
    inside a decoder kills it with a signal)."""
    done = subprocess.run([sys.executable, "-c", CLASS_READER, *paths], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, f"the class's reader ended with status {done.returncode}: " \
        f"{done.stderr[-2000:]}"
    return {record["path"]: record for record in map(json.loads, done.stdout.splitlines())}


def look(path, out):
    """vexlar-look on `path` into `out`: the finished process."""
    return subprocess.run([sys.executable, "-m", "vexlar.look.command", "-q", path, "-o", out],
                          capture_output=True, text=True, timeout=300)


class DamagedChunks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-nxmx-chunks-")
        d = cls.dir = cls.scratch.name
        written = {
            "bslz4": nxmx_files.write_run(d, "bslz4", FRAMES, missing=(4,)),
            "deflate": nxmx_files.write_run(d, "deflate", FRAMES, options=("-z", "deflate")),
        }
        # vexlar-nxmx's files with their frame checksums, and copies without them, as
        # files written before vexlar-nxmx recorded them.
        cls.checked = {kind: nxmx_files.with_checksums(path, os.path.join(d, kind + "-sums.nxs"))
                       for kind, path in written.items()}
        cls.intact = {kind: nxmx_files.edited(path, os.path.join(d, kind + "-plain.nxs"),
                                              nxmx_files.set_field(nxmx_files.CHECKSUMS, None))
                      for kind, path in written.items()}
        cls.written = written
        cls.cases = {}  # name: (path, True when the damage must be named)
        for kind, table in (("bslz4", BITSHUFFLE_CASES), ("deflate", DEFLATE_CASES)):
            good = nxmx_files.chunk(cls.intact[kind], DAMAGED)
            for name, damage in table.items():
                out = os.path.join(d, name.replace(" ", "-").replace("'", "") + ".nxs")
                cls.cases[name] = (nxmx_files.with_chunk(cls.intact[kind], out, DAMAGED,
                                                         damage(good)), True)
        good = nxmx_files.chunk(cls.intact["bslz4"], DAMAGED)
        first_block_end = 16 + int.from_bytes(good[12:16], "big")
        chance = random.Random(32)
        for source in ("bslz4", "checked"):
            base = cls.intact["bslz4"] if source == "bslz4" else cls.checked["bslz4"]
            for k in range(RANDOM_CHANGES):
                at = chance.randrange(16, first_block_end)
                damaged = bytearray(good)
                damaged[at] ^= chance.randrange(1, 256)
                out = os.path.join(d, f"random-{source}-{k}.nxs")
                cls.cases[f"random change {k} at byte {at} ({source})"] = (
                    nxmx_files.with_chunk(base, out, DAMAGED, damaged), False)
        cls.truth = class_reads(list(cls.checked.values()))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def true_sums(self, path):
        kind = "deflate" if "deflate" in os.path.basename(path) else "bslz4"
        return self.truth[self.checked[kind]]["sums"]

    def test_intact_files_read_as_hdf5_reads_them(self):
        """Every frame as HDF5's filter decodes it, and vexlar-nxmx's own checksums
        verified."""
        import h5py

        for kind, path in self.written.items():
            with self.subTest(kind), h5py.File(path, "r") as f:
                self.assertIn(nxmx_chunks.CHECKSUMS, f)
            self.assertEqual(class_reads([path])[path]["sums"],
                             self.truth[self.checked[kind]]["sums"])

        for kind, path in self.intact.items():
            with self.subTest(kind), h5py.File(path, "r") as f:
                data = f["/entry/data/data"]
                frames = nxmx_chunks.Frames(data)
                for i in range(FRAMES):
                    np.testing.assert_array_equal(
                        frames.read(i) if frames.written(i) else np.full(data.shape[1:], -1),
                        data[i])
                self.assertEqual(frames.written_indices(),
                                 [0, 1, 2, 4] if kind == "bslz4" else list(range(FRAMES)))
        self.assertNotIn("error", self.truth[self.checked["bslz4"]])

    def test_every_reader_names_the_damaged_frame_or_reads_the_truth(self):
        reads = class_reads([path for path, _ in self.cases.values()])
        named = {"look": 0, "class": 0}
        for name, (path, must_name) in self.cases.items():
            checked = "(checked)" in name
            with self.subTest(name):
                read = reads[path]
                done = look(path, os.path.join(self.dir, "look-" + os.path.basename(path)))
                self.assertIn(done.returncode, (0, 1), done.stderr)
                if "error" in read:
                    named["class"] += 1
                    self.assertEqual(read["type"], "DamagedFrame", read)
                    self.assertIn(f"{path}: frame {DAMAGED + 1}: ", read["error"])
                else:
                    self.assertFalse(must_name, f"{name}: read as {read}")
                    if checked:
                        self.assertEqual(read["sums"], self.true_sums(path))
                if done.returncode == 1:
                    named["look"] += 1
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(f"{path}: frame {DAMAGED + 1}: ", done.stderr)
                    self.assertEqual(done.returncode == 1, "error" in read, done.stderr)
                else:
                    self.assertFalse(must_name, done.stderr)
        print(f"{len(self.cases)} damaged copies: named by vexlar-look {named['look']}, by the "
              f"class {named['class']}")

    def test_the_reason_says_where(self):
        reads = class_reads([self.cases[n][0] for n in ("first block's size huge",
                                                        "block size 0", "cut short")])
        reasons = [r["error"].split(": damaged chunk: ", 1)[1] for r in reads.values()]
        self.assertRegex(reasons[0], r"^block 1 \(chunk bytes 12-15\): compressed size "
                                     r"4294967295 does not fit")
        self.assertRegex(reasons[1], r"^the block size \(bytes 8-11\) is 0")
        self.assertRegex(reasons[2], r"block \d+ .*does not fit|bytes after the last block")

    def test_random_changes_are_named_with_checksums(self):
        """A change that keeps LZ4's structure decodes to other pixels: without
        checksums some pass unseen; with them, none."""
        checked = {n: p for n, (p, _) in self.cases.items() if "(checked)" in n}
        reads = class_reads(list(checked.values()))
        passed = [n for n, p in checked.items()
                  if "error" not in reads[p] and reads[p]["sums"] != self.true_sums(p)]
        self.assertEqual(passed, [])
        plain = {n: p for n, (p, _) in self.cases.items() if "(bslz4)" in n}
        reads = class_reads(list(plain.values()))
        unseen = [n for n, p in plain.items()
                  if "error" not in reads[p] and reads[p]["sums"] != self.true_sums(p)]
        print(f"random changes inside LZ4 data: without checksums {len(unseen)} of {len(plain)} "
              f"decode to wrong pixels unnamed; with checksums 0 of {len(checked)}")

    def test_control_hdf5_filter_dies_on_a_huge_block_size(self):
        """The stock road: h5py through the bitshuffle filter on the first block's
        size set huge ends by a signal or an error, never the pixels."""
        path = self.cases["first block's size huge"][0]
        done = subprocess.run([sys.executable, "-c", "import h5py, sys; "
                               f"h5py.File(sys.argv[1])['/entry/data/data'][{DAMAGED}]", path],
                              capture_output=True, env=environments.stock(), timeout=120)
        print(f"h5py through HDF5's filter: status {done.returncode}")
        self.assertNotEqual(done.returncode, 0)


class CheckedDecoder(unittest.TestCase):
    """The decoder's contract on crafted chunks: values or DamagedChunk."""

    def test_values_in_blocks_and_the_plain_rest(self):
        import lz4.block

        values = np.arange(-5, 8197 + 5, dtype="<i4") * 7919
        count, per_block = len(values), 4096
        chunk = bytearray(count.__mul__(4).to_bytes(8, "big") + (per_block * 4).to_bytes(4, "big"))
        done = 0
        while count - done >= 8:
            n = min(per_block, (count - done) // 8 * 8)
            bits = np.unpackbits(values[done:done + n].view(np.uint8).reshape(n, 4), axis=1,
                                 bitorder="little").reshape(n, 32)
            planes = np.packbits(bits.T, axis=1, bitorder="little").tobytes()
            block = lz4.block.compress(planes, store_size=False)
            chunk += len(block).to_bytes(4, "big") + block
            done += n
        chunk += values[done:].tobytes()
        np.testing.assert_array_equal(nxmx_chunks.decode_bitshuffle_lz4(bytes(chunk), count),
                                      values)
        with self.assertRaises(nxmx_chunks.DamagedChunk):
            nxmx_chunks.decode_bitshuffle_lz4(bytes(chunk), count + 8)
        with self.assertRaises(nxmx_chunks.DamagedChunk):
            nxmx_chunks.decode_bitshuffle_lz4(bytes(chunk[:-4]), count)


if __name__ == "__main__":
    unittest.main()
