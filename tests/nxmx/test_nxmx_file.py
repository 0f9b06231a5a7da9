# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-nxmx's file read back with h5py, an HDF5 reader of its own, against vexlar's
CBF files of the same run read with FabIO: every pixel of every frame, the missing
frames, every field NXmx requires, and a failure halfway through the file.

Run by CTest with VEXLAR, VEXLAR_NXMX and VEXLAR_MAKE_SERIES naming the built
programs. Only Debian's packages are used: h5py finds the bitshuffle filter in HDF5's
default plugin directory.
"""

from __future__ import annotations

import datetime
import glob
import json
import os
import resource
import signal
import subprocess
import tempfile
import time
import unittest
import zlib

import fabio
import h5py
import numpy as np

VEXLAR = os.environ["VEXLAR"]
NXMX = os.environ["VEXLAR_NXMX"]
MAKE_SERIES = os.environ["VEXLAR_MAKE_SERIES"]

FRAMES = 12
MISSING = 5  # its raw file is deleted
SHORT = 8  # its raw file ends inside the pixels

DESCRIPTION = {
    "format": "vexlar-experiment",
    "version": 1,
    "frames": {"template": "s_##.cbf", "first": 1, "last": FRAMES, "missing": [MISSING, SHORT],
               "raw_first": 1, "raw_last": FRAMES, "sum": 1, "divisor": 3,
               "readout": [512, 512]},
    "beam": {"wavelength": 0.02508, "voltage_kv": 200.0, "probe": "electron"},
    "detector": {"distance": 530.0, "beam_centre": [240.3, 272.8], "pixel_size": 0.055,
                 "saturation": 11810,
                 "untrusted": [{"rectangle": [10, 20, 14, 23]}, {"circle": [100.0, 400.0, 3]},
                               {"polygon": [[400, 400], [410, 400], [400, 410]]},
                               {"pixel": [17, 300]}]},
    "goniometer": {"axis": [0.939693, 0.342020, 0.0], "start": 10.0, "oscillation": 0.25},
    "exposure": 0.1,
}


def run(args, cwd, **kwargs):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, **kwargs)


def report_lines(stdout):
    """The verbose report: from the XDS.INP lines to the end of the missing list."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("INCIDENT_BEAM"))
    return [line for line in lines[start:] if not line.startswith("---> NXmx file")]


class NxmxFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-nxmx-")
        cls.dir = cls.scratch.name
        raw = os.path.join(cls.dir, "raw")
        os.makedirs(raw)
        subprocess.run([MAKE_SERIES, raw, "1", str(FRAMES + 2)], check=True, capture_output=True)
        os.remove(os.path.join(raw, f"frame_value_{MISSING}.bin"))
        short = os.path.join(raw, f"frame_value_{SHORT}.bin")
        with open(short, "r+b") as f:
            f.truncate(15 + 1000)
        cls.description = os.path.join(cls.dir, "s.vexlar.json")
        with open(cls.description, "w") as f:
            json.dump(DESCRIPTION, f)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def convert(self, name, *options, compression="bslz4"):
        """vexlar's CBF files and vexlar-nxmx's file of one run (both verbose); returns
        the CBF paths by output number, the NXmx path and both logs."""
        out = os.path.join(self.dir, name)
        os.makedirs(out)
        cbf = run([VEXLAR, "-v", "-d", "raw", "-o", os.path.join(out, "s"), *options], self.dir)
        self.assertEqual(cbf.returncode, 0, cbf.stdout + cbf.stderr)
        nxs = os.path.join(out, "s.nxs")
        made = run([NXMX, "-v", "-e", self.description, "-d", "raw", "-o", nxs, "-z", compression,
                    *options], self.dir)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        files = {int(os.path.basename(p)[2:-4]): p for p in glob.glob(os.path.join(out, "s_*.cbf"))}
        return files, nxs, cbf.stdout, made.stdout

    def check_pixels(self, files, nxs, frames, missing, first=1):
        """The file's `frames` frames against the CBF files numbered from `first` (vexlar
        numbers them from the first raw frame); `missing` are the file's frame numbers,
        from 1, that hold no data. Each frame's checksum is zlib's CRC-32 of the CBF
        file's pixels as 32-bit little-endian integers, row by row (docs/nxmx.md), 0
        for a frame without data."""
        with h5py.File(nxs, "r") as f:
            data = f["/entry/data/data"]
            self.assertEqual(data.dtype, np.int32)
            self.assertEqual(data.shape, (frames, 516, 516))
            self.assertEqual(data.chunks, (1, 516, 516))
            checksums = f["/entry/conversion/frame_checksums"]
            self.assertEqual(checksums.dtype, np.dtype("<u4"))
            self.assertEqual(checksums.shape, (frames,))
            for k in range(frames):
                pixels = data[k]
                if k + 1 in missing:
                    self.assertNotIn(first + k, files)
                    self.assertTrue((pixels == -1).all(), f"frame {k + 1} holds data")
                    self.assertEqual(checksums[k], 0, f"frame {k + 1}")
                else:
                    expected = fabio.open(files[first + k]).data
                    np.testing.assert_array_equal(pixels, expected, err_msg=f"frame {k + 1}")
                    self.assertEqual(checksums[k], zlib.crc32(expected.astype("<i4").tobytes()),
                                     f"frame {k + 1}")
            np.testing.assert_array_equal(f["/entry/conversion/missing_frames"][()],
                                          sorted(missing))

    def test_every_pixel_equals_vexlars_cbf_files_in_both_compressions(self):
        for compression, filter_id in (("bslz4", "32008"), ("deflate", "gzip")):
            with self.subTest(compression=compression):
                files, nxs, cbf_log, nxmx_log = self.convert(
                    f"s1-{compression}", "-c", f"1:{FRAMES}", "-X", "1", compression=compression)
                self.check_pixels(files, nxs, FRAMES, {MISSING, SHORT})
                self.assertEqual(report_lines(nxmx_log), report_lines(cbf_log))
                self.assertIn(f"*** Error: File raw/frame_value_{SHORT}.bin", nxmx_log)
                with h5py.File(nxs, "r") as f:
                    data = f["/entry/data/data"]
                    self.assertIn(filter_id, data._filters)
                    self.assertEqual(f["/entry/instrument/detector/saturation_value"][()], 11809)
                    self.assertEqual(f["/entry/conversion/long_pixel_divisor"][()], 1)

    def test_summed_frames_equal_vexlars_and_a_missing_member_empties_its_frame(self):
        # Groups 1-3, 4-6 (5 missing), 7-9 (8 short), 10-12, 13-15 (15 missing).
        files, nxs, cbf_log, nxmx_log = self.convert("s3", "-c", f"1:{FRAMES + 1}", "-s", "3",
                                                     "-X", "1")
        self.check_pixels(files, nxs, 5, {2, 3, 5})
        self.assertEqual(report_lines(nxmx_log), report_lines(cbf_log))
        with h5py.File(nxs, "r") as f:
            omega = f["/entry/sample/transformations/omega"]
            np.testing.assert_allclose(omega[()], [10.0, 10.75, 11.5, 12.25, 13.0])
            np.testing.assert_allclose(f["/entry/sample/transformations/omega_end"][()],
                                       [10.75, 11.5, 12.25, 13.0, 13.75])
            self.assertEqual(f["/entry/instrument/detector/saturation_value"][()], 11810 * 3 - 1)
            self.assertAlmostEqual(f["/entry/instrument/detector/count_time"][()], 0.3)

    def test_missing_frames_are_the_files_frame_numbers_for_a_range_not_from_1(self):
        # -c 5:12: raw 5 (missing) and 8 (short) are frames 1 and 4 of the file;
        # -c 2:13 -s 3: groups 2-4, 5-7 (5 missing), 8-10 (8 short), 11-13.
        cases = (("c5", ["-c", "5:12"], 8, [1, 4], 11.0),
                 ("c2s3", ["-c", "2:13", "-s", "3"], 4, [2, 3], 10.25))
        for name, options, frames, missing, start in cases:
            with self.subTest(options=options):
                first = int(options[1].split(":")[0])
                files, nxs, cbf_log, nxmx_log = self.convert(name, *options, "-X", "1")
                self.check_pixels(files, nxs, frames, set(missing), first=first)
                self.assertEqual(report_lines(nxmx_log), report_lines(cbf_log))
                with h5py.File(nxs, "r") as f:
                    self.assertAlmostEqual(f["/entry/sample/transformations/omega"][0], start)
                self.assertIn(f"{frames} frames, {len(missing)} of them without data", nxmx_log)

    def test_the_chunks_are_the_same_on_one_processor_as_on_many(self):
        """With one processor vexlar-nxmx compresses on its own thread; with more, on
        worker threads. The main thread writes the chunks in frame order either way, so
        every chunk has the same bytes at the same place in the file, and the run prints
        the same lines (the missing and the short frame included)."""
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 4:
            self.skipTest("fewer than 4 processors: no run with every worker")
        for compression in ("bslz4", "deflate"):
            for sum_ in ("1", "3"):
                with self.subTest(compression=compression, sum=sum_):
                    out = os.path.join(self.dir, f"workers-{compression}-{sum_}")
                    os.makedirs(out)
                    layouts, logs = [], []
                    for name, allowed in (("one", cpus[:1]), ("many", cpus)):
                        nxs = os.path.join(out, f"{name}.nxs")
                        made = run([NXMX, "-v", "-e", self.description, "-d", "raw", "-o", nxs,
                                    "-z", compression, "-s", sum_], self.dir,
                                   preexec_fn=lambda cpus=allowed: os.sched_setaffinity(0, cpus))
                        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
                        logs.append(made.stdout.replace(nxs, "NXS"))
                        with h5py.File(nxs, "r") as f:
                            data = f["/entry/data/data"].id
                            layout = []
                            for i in range(data.get_num_chunks()):
                                info = data.get_chunk_info(i)
                                layout.append((info.chunk_offset, info.byte_offset, info.size,
                                               data.read_direct_chunk(info.chunk_offset)[1]))
                            layouts.append(layout)
                    self.assertEqual(logs[0], logs[1])
                    self.assertGreater(len(layouts[0]), 0)
                    self.assertEqual(layouts[0], layouts[1])

    def test_every_field_nxmx_requires_is_there_with_its_value(self):
        def iso_mtime(name):
            ns = os.stat(os.path.join(self.dir, name)).st_mtime_ns
            when = datetime.datetime.fromtimestamp(ns // 10**9, datetime.timezone.utc)
            return when.strftime("%Y-%m-%dT%H:%M:%S") + f".{ns // 10**6 % 1000:03d}Z"

        files, nxs, _, _ = self.convert("fields", "-c", "1:4")
        str_of = lambda v: v.decode() if isinstance(v, bytes) else str(v)  # noqa: E731
        with h5py.File(nxs, "r") as f:
            classes = {
                "/entry": "NXentry", "/entry/data": "NXdata", "/entry/instrument": "NXinstrument",
                "/entry/instrument/beam": "NXbeam", "/entry/instrument/detector": "NXdetector",
                "/entry/instrument/detector/transformations": "NXtransformations",
                "/entry/instrument/detector/module": "NXdetector_module",
                "/entry/sample": "NXsample", "/entry/sample/transformations": "NXtransformations",
                "/entry/source": "NXsource",
            }
            for path, nx_class in classes.items():
                self.assertEqual(str_of(f[path].attrs["NX_class"]), nx_class, path)
            self.assertEqual(str_of(f["/entry/definition"][()]), "NXmx")
            self.assertEqual(str_of(f["/entry/start_time"][()]), iso_mtime("raw/frame_value_1.bin"))
            self.assertEqual(str_of(f["/entry/end_time_estimated"][()]),
                             iso_mtime("raw/frame_value_4.bin"))
            self.assertEqual(str_of(f["/entry/data"].attrs["signal"]), "data")
            det = f["/entry/instrument/detector"]
            module = det["module"]
            texts = {"depends_on": "/entry/instrument/detector/transformations/translation",
                     "sensor_material": "Si"}
            for name, value in texts.items():
                self.assertEqual(str_of(det[name][()]), value, name)
            self.assertEqual(str_of(f["/entry/source/probe"][()]), "electron")
            self.assertEqual(str_of(f["/entry/source/name"][()]), "electron microscope")
            self.assertEqual(str_of(f["/entry/instrument/name"][()]), "Timepix quad")
            self.assertEqual(str_of(f["/entry/sample/name"][()]), "sample")
            self.assertEqual(str_of(f["/entry/sample/depends_on"][()]),
                             "/entry/sample/transformations/omega")
            quantities = {
                "/entry/instrument/beam/incident_wavelength": (0.02508, "angstrom"),
                "/entry/instrument/detector/sensor_thickness": (0.030, "mm"),
                "/entry/instrument/detector/x_pixel_size": (0.055, "mm"),
                "/entry/instrument/detector/y_pixel_size": (0.055, "mm"),
                "/entry/instrument/detector/count_time": (0.1, "s"),
                "/entry/instrument/detector/transformations/translation": (530.0, "mm"),
                "/entry/instrument/detector/module/fast_pixel_direction": (0.055, "mm"),
                "/entry/instrument/detector/module/slow_pixel_direction": (0.055, "mm"),
                "/entry/instrument/detector/module/module_offset":
                    (0.055 * np.hypot(240.3, 272.8), "mm"),
            }
            for path, (value, units) in quantities.items():
                self.assertAlmostEqual(float(np.squeeze(f[path][()])), value, places=9, msg=path)
                self.assertEqual(str_of(f[path].attrs["units"]), units, path)
            self.assertEqual(f["/entry/instrument/detector/saturation_value"][()], 11809)
            np.testing.assert_array_equal(module["data_origin"][()], [0, 0])
            np.testing.assert_array_equal(module["data_size"][()], [516, 516])
            # The chain and its vectors in the NeXus frame: the fast axis along -x and
            # the slow axis along -y there are +x and -y in DIALS's.
            chain = {
                "fast_pixel_direction": ([-1, 0, 0], "/entry/instrument/detector/module/module_offset"),
                "slow_pixel_direction": ([0, -1, 0], "/entry/instrument/detector/module/module_offset"),
                "module_offset": ([240.3 / np.hypot(240.3, 272.8), 272.8 / np.hypot(240.3, 272.8), 0],
                                  "/entry/instrument/detector/transformations/translation"),
            }
            for name, (vector, depends_on) in chain.items():
                attrs = module[name].attrs
                np.testing.assert_allclose(attrs["vector"], vector, err_msg=name)
                self.assertEqual(str_of(attrs["depends_on"]), depends_on, name)
                self.assertEqual(str_of(attrs["transformation_type"]), "translation", name)
            translation = det["transformations/translation"].attrs
            np.testing.assert_allclose(translation["vector"], [0, 0, 1])
            self.assertEqual(str_of(translation["depends_on"]), ".")
            # NXmx lists an offset for every transformation: none, in mm.
            for path in ("/entry/instrument/detector/transformations/translation",
                         "/entry/instrument/detector/module/module_offset",
                         "/entry/instrument/detector/module/fast_pixel_direction",
                         "/entry/instrument/detector/module/slow_pixel_direction",
                         "/entry/sample/transformations/omega"):
                np.testing.assert_array_equal(f[path].attrs["offset"], [0, 0, 0], err_msg=path)
                self.assertEqual(str_of(f[path].attrs["offset_units"]), "mm", path)
            omega = f["/entry/sample/transformations/omega"]
            self.assertEqual(str_of(omega.attrs["transformation_type"]), "rotation")
            self.assertEqual(str_of(omega.attrs["units"]), "deg")
            # The description's axis, normalised (NeXus wants a unit vector), in McStas.
            unit = np.array([0.939693, 0.342020, 0.0]) / np.hypot(0.939693, 0.342020)
            np.testing.assert_allclose(omega.attrs["vector"], unit * [-1, 1, -1], rtol=1e-15)
            self.assertAlmostEqual(np.linalg.norm(omega.attrs["vector"]), 1.0, places=15)
            np.testing.assert_allclose(omega[()], [10.0, 10.25, 10.5, 10.75])
            # The detector's data is the same array as /entry/data/data.
            self.assertEqual(det["data"].id, f["/entry/data/data"].id)

            mask = det["pixel_mask"][()]
            self.assertEqual(mask.shape, (516, 516))
            cross = np.zeros((516, 516), dtype=bool)
            cross[255:261, :] = True
            cross[:, 255:261] = True
            np.testing.assert_array_equal((mask & 1) != 0, cross)
            untrusted = np.zeros((516, 516), dtype=bool)
            untrusted[20:23, 10:14] = True  # the rectangle [10, 20, 14, 23]
            ys, xs = np.mgrid[0:516, 0:516]
            untrusted |= np.hypot(xs + 0.5 - 100.0, ys + 0.5 - 400.0) <= 3
            untrusted |= (xs >= 400) & (ys >= 400) & (xs + ys + 1 < 810)
            untrusted[300, 17] = True
            np.testing.assert_array_equal((mask & 256) != 0, untrusted)
            self.assertEqual(set(np.unique(mask)) - {0, 1, 256, 257}, set())

    def test_dxtbx_flags_a_pixel_at_the_cap_and_trusts_every_count_below(self):
        """dxtbx 3.11 builds the trusted range (underload - 1, saturation_value) and DIALS
        flags a reflection overloaded for a pixel above its top; a later dxtbx trusts
        the top too. The cap, 11810 counts a read-out, must lie above the top and every
        count below the one next to it inside the range, for one read-out a frame and
        for three summed."""
        import dxtbx
        from scitbx.array_family import flex

        for sum_, name in ((1, "cap1"), (3, "cap3")):
            with self.subTest(sum=sum_):
                _, nxs, _, _ = self.convert(name, "-c", "1:6", "-s", str(sum_))
                panel = dxtbx.load(nxs).get_detector()[0]
                low, top = panel.get_trusted_range()
                cap = 11810 * sum_
                self.assertEqual(low, -1)
                self.assertLess(top, cap)
                self.assertGreaterEqual(top, cap - 1)
                values = [-1, 0, 1, cap - 2, cap - 1, cap, cap + 1]
                image = flex.int(flex.grid(516, 516), 0)
                for x, value in enumerate(values):
                    image[0, x] = value
                trusted = panel.get_trusted_range_mask(image)
                self.assertEqual([trusted[x] for x in (0, 1, 2, 3, 5, 6)],
                                 [False, True, True, True, False, False])

    def test_a_backward_turn_is_the_forward_turn_about_the_reversed_axis(self):
        """A stage turning backwards from 10 deg by 0.25 deg a raw frame is the turn
        about the reversed axis from -10 deg forwards: omega rises, as DIALS demands,
        and dials.import takes the file."""
        out = os.path.join(self.dir, "backward")
        os.makedirs(out)
        described = json.loads(json.dumps(DESCRIPTION))
        described["goniometer"]["oscillation"] = -0.25
        with open(os.path.join(out, "d.json"), "w") as f:
            json.dump(described, f)
        made = run([NXMX, "-e", "d.json", "-d", "../raw", "-o", "s.nxs", "-c", "3:8", "-s", "2"],
                   out)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        axis = np.array(DESCRIPTION["goniometer"]["axis"])
        axis = axis / np.linalg.norm(axis)
        starts = [-9.5, -9.0, -8.5]  # raw frames 3, 5 and 7 of the run
        with h5py.File(os.path.join(out, "s.nxs"), "r") as f:
            omega = f["/entry/sample/transformations/omega"]
            np.testing.assert_allclose(omega[()], starts)
            np.testing.assert_allclose(f["/entry/sample/transformations/omega_end"][()],
                                       [s + 0.5 for s in starts])
            # The NeXus frame differs from DIALS's by a half turn about y.
            np.testing.assert_allclose(omega.attrs["vector"], -axis * [-1, 1, -1])

        import dxtbx

        image = dxtbx.load(os.path.join(out, "s.nxs"))
        np.testing.assert_allclose(image.get_scan().get_oscillation(), (-9.5, 0.5))
        np.testing.assert_allclose(image.get_goniometer().get_rotation_axis(), -axis, atol=1e-6)
        imported = run(["dials.import", "s.nxs", "output.experiments=s.expt"], out)
        self.assertEqual(imported.returncode, 0, imported.stdout + imported.stderr)

    def test_the_frames_take_the_descriptions_read_out_and_a_frame_of_another_size_is_missing(self):
        """Frames 1-4 of a 512 x 512 run with one raw file at 256 x 256, first or among
        the others: the array is sized from the description's read-out, the odd frame
        is reported and kept in place as -1, the others hold vexlar's pixels. Under a
        256 x 256 read-out every 512 x 512 frame is odd, and no file is written."""
        for odd, readout in ((1, 512), (3, 512), (None, 256)):
            with self.subTest(odd=odd, readout=readout):
                out = os.path.join(self.dir, f"odd{odd}-{readout}")
                raw = os.path.join(out, "raw")
                os.makedirs(raw)
                for n in range(1, 5):
                    os.link(os.path.join(self.dir, "raw", f"frame_value_{n}.bin"),
                            os.path.join(raw, f"frame_value_{n}.bin"))
                if odd:
                    small = os.path.join(out, "small")
                    os.makedirs(small)
                    subprocess.run([MAKE_SERIES, "-w", "256", "-h", "256", small, "1", "1"],
                                   check=True, capture_output=True)
                    os.replace(os.path.join(small, "frame_value_1.bin"),
                               os.path.join(raw, f"frame_value_{odd}.bin"))
                described = json.loads(json.dumps(DESCRIPTION))
                described["frames"]["readout"] = [readout, readout]
                if readout == 256:  # the regions of the 516 x 516 image lie outside 258 x 258
                    described["detector"]["untrusted"] = []
                    described["detector"]["beam_centre"] = [120.5, 130.5]
                with open(os.path.join(out, "d.json"), "w") as f:
                    json.dump(described, f)
                cbf = run([VEXLAR, "-d", "raw", "-c", "1:4", "-X", "1", "-o", "s"], out)
                self.assertEqual(cbf.returncode, 0, cbf.stdout)
                made = run([NXMX, "-v", "-e", "d.json", "-d", "raw", "-c", "1:4", "-o", "s.nxs"],
                           out)
                expanded = {512: 516, 256: 258}[readout]
                errors = [line for line in made.stdout.splitlines() if line.startswith("*** Error")]
                if odd is None:
                    self.assertEqual(made.returncode, 1, made.stdout)
                    self.assertEqual(len(errors), 5, made.stdout)
                    self.assertFalse(os.path.exists(os.path.join(out, "s.nxs")))
                    continue
                self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
                self.assertEqual(errors, [
                    f"*** Error: Frame raw/frame_value_{odd}.bin expands to 258 x 258 pixels, "
                    "unlike the description's read-out of 512 x 512 (516 x 516)"])
                lines = made.stdout.splitlines()
                listed = lines.index("Missing or ill-converted file numbers: ") + 1
                self.assertEqual(lines[listed].split()[0], str(odd))
                with h5py.File(os.path.join(out, "s.nxs"), "r") as f:
                    data = f["/entry/data/data"]
                    self.assertEqual(data.shape, (4, expanded, expanded))
                    self.assertEqual(f["/entry/instrument/detector/pixel_mask"].shape,
                                     (expanded, expanded))
                    np.testing.assert_array_equal(f["/entry/conversion/missing_frames"][()], [odd])
                    for k in range(4):
                        if k + 1 == odd:
                            self.assertTrue((data[k] == -1).all())
                        else:
                            np.testing.assert_array_equal(
                                data[k], fabio.open(os.path.join(out, f"s_{k + 1}.cbf")).data)

    def test_an_unknown_exposure_is_a_nan_count_time_that_readers_take(self):
        out = os.path.join(self.dir, "no-exposure")
        os.makedirs(out)
        described = json.loads(json.dumps(DESCRIPTION))
        del described["exposure"]
        with open(os.path.join(out, "d.json"), "w") as f:
            json.dump(described, f)
        made = run([NXMX, "-e", "d.json", "-d", "../raw", "-o", "s.nxs", "-c", "1:4"], out)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        with h5py.File(os.path.join(out, "s.nxs"), "r") as f:
            count_time = f["/entry/instrument/detector/count_time"]
            self.assertTrue(np.isnan(count_time[()]))
            self.assertEqual(count_time.attrs["units"], b"s")
        import dxtbx

        self.assertEqual(dxtbx.load(os.path.join(out, "s.nxs")).get_scan().get_num_images(), 4)

    def test_help_and_version_exit_0_and_a_stray_operand_is_refused(self):
        helped = run([NXMX, "--help"], self.dir)
        self.assertEqual(helped.returncode, 0)
        self.assertTrue(helped.stdout.startswith("  * Usage: vexlar-nxmx -e description.json"))
        self.assertEqual(run([NXMX, "-h"], self.dir).stdout, helped.stdout)
        version = run([NXMX, "--version"], self.dir)
        self.assertEqual((version.returncode, version.stdout), (0, "vexlar-nxmx (vexlar) 1.0\n"))
        stray = run([NXMX, "-e", self.description, "-o", "stray.nxs", "raw"], self.dir)
        self.assertEqual(stray.returncode, 2)
        self.assertEqual(stray.stdout, "")
        self.assertEqual(stray.stderr, "vexlar-nxmx: unexpected operand 'raw': every argument is "
                                       "an option or its value\nTry 'vexlar-nxmx --help' for more "
                                       "information.\n")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "stray.nxs")))

    def test_a_full_disk_anywhere_leaves_nothing_under_the_final_name(self):
        """The file-size limit stops the writes at the start, halfway through the
        frames, and in the fields written last."""
        out = os.path.join(self.dir, "full")
        os.makedirs(out)
        nxs = os.path.join(out, "s.nxs")
        args = [NXMX, "-e", self.description, "-d", "raw", "-o", nxs, "-c", f"1:{FRAMES}"]
        self.assertEqual(run(args, self.dir).returncode, 0)
        size = os.path.getsize(nxs)
        for limit in (1000, size // 2, size - 2000):
            with self.subTest(limit=limit):
                with open(nxs, "w") as f:
                    f.write("an older file")

                def small_files():
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                made = run(args, self.dir, preexec_fn=small_files)
                self.assertEqual(made.returncode, 1, made.stdout + made.stderr)
                self.assertIn(f"*** Error: Cannot write NXmx file {nxs}: File too large",
                              made.stdout)
                self.assertEqual(os.listdir(out), ["s.nxs"])
                with open(nxs) as f:
                    self.assertEqual(f.read(), "an older file")

    def test_a_signal_mid_run_removes_the_temporary_file(self):
        """A raw file that is a FIFO in the scratch folder holds the run at frame 3,
        after the file has been created; SIGTERM then ends it."""
        out = os.path.join(self.dir, "signal")
        raw = os.path.join(out, "raw")
        os.makedirs(raw)
        for n in (1, 2):
            os.link(os.path.join(self.dir, "raw", f"frame_value_{n}.bin"),
                    os.path.join(raw, f"frame_value_{n}.bin"))
        os.mkfifo(os.path.join(raw, "frame_value_3.bin"))
        proc = subprocess.Popen([NXMX, "-e", self.description, "-d", raw, "-o", "s.nxs",
                                 "-c", "1:4"], cwd=out, stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while not [n for n in os.listdir(out) if n.startswith(".s.nxs")]:
            self.assertLess(time.monotonic(), deadline, "no temporary file appeared")
            time.sleep(0.01)
        time.sleep(0.2)
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, -signal.SIGTERM)
        self.assertEqual(sorted(os.listdir(out)), ["raw"])

    def refusal(self, name, args, description=None):
        """Runs vexlar-nxmx in a folder of its own, with `description` (changes to the
        description) written there as d.json, and checks the refusal: one "*** Error"
        line, no file. Returns the run."""
        out = os.path.join(self.dir, name)
        os.makedirs(out)
        described = self.description
        if description is not None:
            described = os.path.join(out, "d.json")
            with open(described, "w") as f:
                json.dump(description, f)
        made = run([NXMX, "-e", described, "-d", "raw", "-o", os.path.join(out, "s.nxs"), *args],
                   self.dir)
        errors = [line for line in made.stdout.splitlines() if line.startswith("*** Error")]
        self.assertEqual(len(errors), 1, made.stdout)
        self.assertNotIn("Traceback", made.stdout + made.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["d.json"] if description else [])
        return made, errors[0]

    def test_a_saturation_or_read_out_the_file_cannot_hold_is_refused(self):
        """Per file the description's saturation becomes saturation / its sum x -s;
        saturation_value is the largest 32-bit count below that, and must be positive.
        The read-out's sides are 16-bit numbers, and an expanded frame is one HDF5
        chunk, below 4 GiB."""
        cases = [("detector", "saturation", value, sum_) for value, sum_ in
                 ((1e19, "1"), (0.3, "1"), (1.0, "1"), (0, "1"), (-11810, "1"), (3e8, "10"),
                  (float("inf"), "1"))]
        cases += [("frames", "readout", value, "1") for value in
                  ([0, 0], [512, -512], [70000, 512], [65535, 65535])]
        for section, key, value, sum_ in cases:
            with self.subTest(key=key, value=value, sum=sum_):
                described = json.loads(json.dumps(DESCRIPTION))
                described[section][key] = value
                made, error = self.refusal(f"{key}-{value}-{sum_}", ["-c", "1:10", "-s", sum_],
                                           described)
                self.assertEqual(made.returncode, 1, made.stdout)
                self.assertIn("d.json", error)

    def test_a_divisor_other_than_1_is_refused(self):
        """Every reader of NXmx (DIALS, XDS through durin) takes the pixels as counts:
        any divisor but 1 would hand them other numbers, so none is written."""
        for divisor in ("3", "2", "-1", "259"):
            with self.subTest(divisor=divisor):
                out = os.path.join(self.dir, f"divisor{divisor}")
                os.makedirs(out)
                made = run([NXMX, "-e", self.description, "-d", "raw", "-o",
                            os.path.join(out, "s.nxs"), "-c", "1:4", "-X", divisor], self.dir)
                self.assertEqual(made.returncode, 2, made.stdout)
                self.assertEqual(made.stdout, "")
                self.assertEqual(made.stderr.splitlines(), [
                    f"vexlar-nxmx: -X {divisor} cannot be written to NXmx: its readers take "
                    "every pixel as counts, which only -X 1 gives",
                    "Try 'vexlar-nxmx --help' for more information."])
                self.assertEqual(os.listdir(out), [])

    def test_no_frame_converted_writes_no_file(self):
        out = os.path.join(self.dir, "none")
        os.makedirs(out)
        nxs = os.path.join(out, "s.nxs")
        made = run([NXMX, "-e", self.description, "-d", "raw", "-o", nxs, "-c", f"{MISSING}:{MISSING}"],
                   self.dir)
        self.assertEqual(made.returncode, 1)
        self.assertIn(f"*** Error: Cannot write NXmx file {nxs}: no frame converted", made.stdout)
        self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main()
