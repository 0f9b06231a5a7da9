# SPDX-License-Identifier: BSD-3-Clause
"""vexlar's own CBF reader (vexlar.formats.cbf_file), which vexlar-look and
vexlar-experiment use instead of dxtbx and FabIO: every reader of one file gives the
same pixels (cbf_file, FabIO, dxtbx through vexlar's format class) on the files of
a generated crystal series converted by vexlar, plain, with -X 1 and summed; arrays
whose differences need every width of the byte-offset compression, written by
FabIO, read back alike; and each kind of damage named in one line.

Run by CTest with VEXLAR, VEXLAR_MAKE_SERIES and PYTHONPATH holding the package.
"""

from __future__ import annotations

import os
import subprocess
import tempfile
import unittest

import fabio
import numpy as np

from vexlar.formats import cbf_file


def dxtbx_pixels(path):
    """The pixels as dxtbx's byte-offset decoder reads them (the format class's)."""
    from dxtbx.ext import uncompress
    from scitbx.array_family import flex  # noqa: F401 (the converters of its arrays)

    with open(path, "rb") as f:
        data = f.read()
    start = data.index(cbf_file.BINARY_START)
    fields = dict(line.split(": ", 1) for line in data[:start].decode().splitlines()
                  if line.startswith("X-Binary-"))
    packed = data[start + 4:start + 4 + int(fields["X-Binary-Size"])]
    return uncompress(packed=packed, fast=int(fields["X-Binary-Size-Fastest-Dimension"]),
                      slow=int(fields["X-Binary-Size-Second-Dimension"])).as_numpy_array()


def byte_offset(values) -> bytes:
    """`values` in byte-offset compression, one difference at a time as the CBF
    definition gives it: an independent writer for the widths FabIO's cannot write."""
    out, previous = bytearray(), 0
    for value in values:
        difference, previous = int(value) - previous, int(value)
        if -127 <= difference <= 127:
            out += difference.to_bytes(1, "little", signed=True)
            continue
        out += b"\x80"
        if -32767 <= difference <= 32767:
            out += difference.to_bytes(2, "little", signed=True)
            continue
        out += b"\x00\x80"
        if -(2 ** 31 - 1) <= difference <= 2 ** 31 - 1:
            out += difference.to_bytes(4, "little", signed=True)
            continue
        out += b"\x00\x00\x00\x80" + difference.to_bytes(8, "little", signed=True)
    return bytes(out)


class Readers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-cbf-file-")
        d = cls.dir = cls.scratch.name
        os.makedirs(os.path.join(d, "raw"))
        subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "--crystal", "raw", "1", "4"], cwd=d,
                       check=True, capture_output=True)
        # (name, vexlar's options): plain, another divisor, two frames summed.
        cls.files = []
        for name, options in (("plain", []), ("x1", ["-X", "1"]), ("summed", ["-s", "2"])):
            subprocess.run([os.environ["VEXLAR"], "-d", "raw", "-c", "1:4", "-o", name, *options],
                           cwd=d, check=True, capture_output=True)
            cls.files.append(os.path.join(d, f"{name}_1.cbf"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_every_reader_gives_the_same_pixels(self):
        readers = {"FabIO": lambda p: np.asarray(fabio.open(p).data), "dxtbx": dxtbx_pixels}
        for path in self.files:
            mine = cbf_file.read(path)
            self.assertEqual((mine.dtype, mine.shape), (np.int32, (516, 516)))
            with open(path, "rb") as f:
                self.assertTrue(cbf_file.written_by_vexlar(f.read()))
            for name, reader in readers.items():
                with self.subTest(file=os.path.basename(path), reader=name):
                    np.testing.assert_array_equal(mine, reader(path))

    def test_every_width_of_difference_reads_back(self):
        rng = np.random.default_rng(3)
        # (case, pixels): differences of one, two and four bytes, in files FabIO writes.
        cases = [("small", rng.integers(-100, 100, (7, 9))),
                 ("two bytes", rng.integers(-30000, 30000, (7, 9))),
                 ("four bytes", rng.integers(-2 ** 30, 2 ** 30, (7, 9))),
                 ("one pixel", np.array([[0x80]]))]
        for name, values in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, name.replace(" ", "-") + ".cbf")
                fabio.cbfimage.CbfImage(data=values.astype(np.int32)).write(path)
                np.testing.assert_array_equal(cbf_file.read(path), values)
        # Eight bytes: int32 pixels whose difference passes 2**31.
        values = [-2 ** 31, 2 ** 31 - 1, -2 ** 31, 0, 5, 0x80, -0x8000, 2 ** 31 - 1]
        np.testing.assert_array_equal(cbf_file.decode_byte_offset(byte_offset(values),
                                                                  len(values)), values)
        for cut in (1, 2, 5):
            with self.assertRaises(cbf_file.CbfError):
                cbf_file.decode_byte_offset(byte_offset(values)[:-cut], len(values))

    def test_damage_is_named_in_one_line(self):
        with open(self.files[0], "rb") as f:
            good = f.read()
        start = good.index(cbf_file.BINARY_START) + len(cbf_file.BINARY_START)
        # (damage, the bytes, words of the reason)
        cases = [
            ("empty", b"", "the file is empty"),
            ("TIFF magic", b"II*\x00" + good[4:], "a TIFF file, not a CBF file"),
            ("an HDF5 file", b"\x89HDF\r\n\x1a\n" + bytes(100), "an HDF5 file"),
            ("random bytes", bytes(np.random.default_rng(1).integers(0, 256, 5000,
                                                                     dtype=np.uint8)),
             "not a CBF file"),
            ("cut in the first line", good[:6], "cut short in its first line"),
            ("cut in the header", good[:600], "cut short before its binary data"),
            ("cut in the pixels", good[:start + 1000], "cut short: 1000 of its"),
            ("a bit changed", good[:start + 500] + bytes([good[start + 500] ^ 4]) +
             good[start + 501:], "do not match their MD5 sum"),
            ("a size that is no number", good.replace(b"X-Binary-Size: ", b"X-Binary-Size: x", 1),
             "its X-Binary-Size is not a whole number"),
            ("more pixels said", good.replace(b"Number-of-Elements: 266256",
                                              b"Number-of-Elements: 266257", 1),
             "says 266257 pixels in 516 x 516"),
        ]
        for name, data, said in cases:
            with self.subTest(name):
                with self.assertRaises(cbf_file.CbfError) as raised:
                    cbf_file.parse(data)
                self.assertIn(said, str(raised.exception))
                self.assertNotIn("\n", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
