# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-look on real runs: a generated crystal series converted by vexlar (and by
vexlar-nxmx), with one raw frame blanked, one flooded with saturated pixels, one
shifted on the detector and one removed. The pictures are read back with Pillow
and searched for what a user must see: the beam-centre mark where the
description's centre maps to, the masked cross and region in the mask's colour,
the axis line along the axis, and the faulty frames marked in the frames plot and
named in frames.json. Negative controls: a description with the centre moved 20 px
or the axis mirrored gives a picture whose mark or line is elsewhere.

Run by CTest with VEXLAR, VEXLAR_MAKE_SERIES and VEXLAR_NXMX naming the built
programs and PYTHONPATH holding the Python side.
"""

from __future__ import annotations

import copy
import json
import math
import os
import re
import shlex
import stat
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

from vexlar.description import experiment
from vexlar.look import frame_statistics
from vexlar.look import pictures as look_pictures
from vexlar.look import run_frames

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "description"))
from test_experiment import command, log_bytes, truth_options  # noqa: E402

FRAMES = 24
BLANK, FLOODED, SHIFTED, REMOVED = 6, 12, 18, 21
# The flooded frame's square of saturated pixels, read-out pixels.
FLOOD = (slice(380, 440), slice(60, 120))
SHIFT_PX = 15
UNTRUSTED = (400, 40, 460, 90)
# How far (PNG pixels) a mark may sit from where it belongs: it is drawn at whole
# pixels, so half a pixel either way.
MARK_TOLERANCE = 1.0
# The PNG files hold at most 256 colours: the drawn colours may move by a few units.
COLOUR_TOLERANCE = 8


def look(*args, cwd=None, env=None, timeout=None):
    """Runs vexlar-look; the finished process."""
    return subprocess.run([sys.executable, "-m", "vexlar.look.command", *args], capture_output=True,
                          text=True, cwd=cwd, env=env, timeout=timeout)


def pixels(path):
    """A PNG file as an int array of rows of (r, g, b)."""
    with Image.open(path) as image:
        return np.asarray(image.convert("RGB")).astype(int)


def coloured(image, colour, tolerance=COLOUR_TOLERANCE):
    """Where `image` holds `colour` (within `tolerance` per channel)."""
    return np.all(np.abs(image - np.array(colour)) <= tolerance, axis=2)


def image_area(image, run_width=516, run_height=516):
    """The part of run.png that shows the image: image pixel (i, j) at [j, i]."""
    col, row = (int(v) for v in look_pictures.run_png_pixel(0, 0))
    return image[row:row + run_height, col:col + run_width]


def edit_raw(path, change):
    """Rewrites a raw read-out file with `change` applied to its values: 15 header
    bytes (height at bytes 9-10, width at 13-14, big-endian), then big-endian 16-bit
    values row by row."""
    with open(path, "rb") as f:
        data = f.read()
    height = int.from_bytes(data[9:11], "big")
    width = int.from_bytes(data[13:15], "big")
    values = np.frombuffer(data[15:], dtype=">u2").reshape(height, width).copy()
    values = change(values)
    with open(path, "wb") as f:
        f.write(data[:15] + values.astype(">u2").tobytes())


def shifted(values):
    """The frame moved SHIFT_PX pixels towards +x and +y, the uncovered edge empty."""
    out = np.zeros_like(values)
    out[SHIFT_PX:, SHIFT_PX:] = values[:-SHIFT_PX, :-SHIFT_PX]
    return out


def flooded(values):
    values[FLOOD] = 11810
    return values


class Series(unittest.TestCase):
    """One scratch folder: the faulty crystal series as CBF files with their
    description, and as an NXmx file."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-look-")
        d = cls.dir = cls.scratch.name
        os.makedirs(os.path.join(d, "raw"))
        os.makedirs(os.path.join(d, "cbf"))
        subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "--crystal", "--truth", "truth.json",
                        "raw", "1", str(FRAMES)], cwd=d, check=True, capture_output=True)
        raw = os.path.join(d, "raw", "frame_value_{}.bin").format
        edit_raw(raw(BLANK), np.zeros_like)
        edit_raw(raw(FLOODED), flooded)
        edit_raw(raw(SHIFTED), shifted)
        os.remove(raw(REMOVED))
        with open(os.path.join(d, "vexlar.log"), "wb") as log:
            subprocess.run([os.environ["VEXLAR"], "-v", "-d", "raw", "-c", f"1:{FRAMES}", "-o",
                            "cbf/xtal"], cwd=d, check=True, stdout=log)
        with open(os.path.join(d, "truth.json")) as f:
            cls.truth = json.load(f)
        described = command("vexlar-experiment", "vexlar.log", *truth_options(cls.truth),
                            "--untrusted", "rectangle:" + ",".join(map(str, UNTRUSTED)), cwd=d)
        assert described.returncode == 0, described.stderr
        cls.description_path = os.path.join(d, "cbf", "xtal.vexlar.json")
        with open(cls.description_path) as f:
            cls.description = json.load(f)
        done = look(cls.description_path, "-o", os.path.join(d, "look"), "--json")
        assert done.returncode == 0, done.stderr
        cls.run_png = pixels(os.path.join(d, "look", "run.png"))
        cls.frames_png = pixels(os.path.join(d, "look", "frames.png"))
        with open(os.path.join(d, "look", "frames.json")) as f:
            cls.frames = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def variant(self, name, change, *options):
        """run.png (as pixels) for a copy of the description beside the same CBF
        files, changed by `change`."""
        described = copy.deepcopy(self.description)
        change(described)
        path = os.path.join(self.dir, "cbf", name + ".vexlar.json")
        with open(path, "w") as f:
            json.dump(described, f)
        out = os.path.join(self.dir, "look-" + name)
        done = look(path, "-o", out, *options)
        self.assertEqual(done.returncode, 0, done.stderr)
        return pixels(os.path.join(out, "run.png"))


def beam_mark(image):
    """The centre (x, y, in image coordinates) of the beam-centre mark's pixels."""
    where = np.argwhere(coloured(image_area(image), look_pictures.BEAM_COLOUR))
    if not len(where):
        return None
    return where[:, 1].mean() + 0.5, where[:, 0].mean() + 0.5


def axis_pixels(image):
    """(x, y) image coordinates of the pixels in the axis line's colour."""
    where = np.argwhere(coloured(image_area(image), look_pictures.AXIS_COLOUR))
    return where[:, 1] + 0.5, where[:, 0] + 0.5


def line_distance(x, y, centre, direction):
    """Distances of points (x, y) from the line through `centre` along `direction`."""
    dx, dy = direction
    return np.abs((x - centre[0]) * dy - (y - centre[1]) * dx)


class RunPicture(Series):
    def test_beam_centre_mark_is_where_the_description_puts_it(self):
        mark = beam_mark(self.run_png)
        centre = self.description["detector"]["beam_centre"]
        self.assertIsNotNone(mark)
        self.assertLessEqual(math.dist(mark, centre), MARK_TOLERANCE, (mark, centre))

    def test_cross_and_untrusted_region_are_in_the_mask_colour(self):
        self.assertEqual(self.run_png.shape[:2][::-1], look_pictures.run_png_size(516, 516))
        masked = coloured(image_area(self.run_png), look_pictures.MASK_COLOUR)
        # The widened chip cross: expanded lines 255 to 260 in both directions; the
        # marks and rings drawn over it cover a few of its pixels.
        self.assertGreater(masked[255:261, :].mean(), 0.9)
        self.assertGreater(masked[:, 255:261].mean(), 0.9)
        x0, y0, x1, y1 = UNTRUSTED
        self.assertGreater(masked[y0:y1, x0:x1].mean(), 0.95)
        elsewhere = np.ones_like(masked)
        elsewhere[254:262, :] = elsewhere[:, 254:262] = False
        elsewhere[y0 - 1:y1 + 1, x0 - 1:x1 + 1] = False
        self.assertLess(masked[elsewhere].mean(), 0.001)

    def test_axis_line_runs_along_the_axis_through_the_centre(self):
        x, y = axis_pixels(self.run_png)
        centre = self.description["detector"]["beam_centre"]
        direction = look_pictures.axis_direction(self.description["goniometer"]["axis"])
        self.assertGreater(len(x), 300)
        self.assertLess(np.percentile(line_distance(x, y, centre, direction), 95), 2.0)

    def test_moved_centre_and_mirrored_axis_are_drawn_elsewhere(self):
        centre = self.description["detector"]["beam_centre"]
        axis = self.description["goniometer"]["axis"]
        true_direction = look_pictures.axis_direction(axis)

        def moved(d):
            d["detector"]["beam_centre"][0] += 20

        def mirrored(d):
            d["goniometer"]["axis"][1] = -d["goniometer"]["axis"][1]

        mark = beam_mark(self.variant("moved", moved, "--frame", "3"))
        self.assertLessEqual(math.dist(mark, (centre[0] + 20, centre[1])), MARK_TOLERANCE)
        self.assertGreater(math.dist(mark, centre), 19)

        x, y = axis_pixels(self.variant("mirrored", mirrored, "--frame", "3"))
        mirrored_direction = (true_direction[0], -true_direction[1])
        self.assertLess(np.percentile(line_distance(x, y, centre, mirrored_direction), 95), 2.0)
        # Away from the centre the mirrored line leaves the true one.
        far = np.hypot(x - centre[0], y - centre[1]) > 100
        self.assertGreater(line_distance(x[far], y[far], centre, true_direction).min(), 30)


class Frames(Series):
    def record(self, number):
        (found,) = [r for r in self.frames["frames"] if r["number"] == number]
        return found

    def test_faulty_frames_stand_out_in_the_json_and_no_other(self):
        # The flooded frame's counts, background and centre stand out as well.
        for r in self.frames["frames"]:
            with self.subTest(frame=r["number"]):
                if r["number"] == REMOVED:
                    self.assertIsNone(r["total_counts"])
                    self.assertIsNone(r["background"])
                    self.assertIsNone(r["stands_out"])
                elif r["number"] == FLOODED:
                    self.assertIn("saturated", r["stands_out"])
                else:
                    self.assertEqual(r["stands_out"], {BLANK: ["blank"], SHIFTED: ["shifted"]}
                                     .get(r["number"], []))
        self.assertEqual(self.record(BLANK)["total_counts"], 0)
        self.assertGreaterEqual(self.record(FLOODED)["saturated_pixels"], 60 * 60)
        self.assertEqual(self.record(FLOODED)["brightest_pixel"], 11810)
        self.assertEqual(len(self.frames["frames"]), FRAMES)
        start, width = self.truth["oscillation"]
        self.assertAlmostEqual(self.record(10)["angle"], start + 9 * width)

    def test_faulty_frames_are_marked_in_the_plot_and_the_missing_one_shaded(self):
        mids = {r["number"]: r["angle"] + r["width"] / 2 for r in self.frames["frames"]}
        low = self.frames["frames"][0]["angle"]
        last = self.frames["frames"][-1]
        high = last["angle"] + last["width"]
        column = {n: look_pictures.frames_png_column(a, low, high) for n, a in mids.items()}
        red = coloured(self.frames_png, look_pictures.STANDOUT_COLOUR)
        # The note above the panels is red too: only the panels count.
        red[:look_pictures.FRAMES_TOP] = False
        marked = np.flatnonzero(red.any(axis=0))
        for n in (BLANK, FLOODED, SHIFTED):
            with self.subTest(frame=n):
                self.assertTrue(np.any(np.abs(marked - column[n]) <= 4))
        allowed = [column[n] for n in (BLANK, FLOODED, SHIFTED)]
        self.assertTrue(all(min(abs(c - a) for a in allowed) <= 5 for c in marked))
        grey = coloured(self.frames_png, (0xbb, 0xbb, 0xbb), tolerance=3)
        shaded = np.flatnonzero(grey[look_pictures.FRAMES_TOP:].sum(axis=0) > 100)
        self.assertTrue(np.all(np.abs(shaded - column[REMOVED]) <= 20), shaded)
        self.assertGreater(len(shaded), 5)

    def test_nxmx_file_gives_the_same_figures(self):
        subprocess.run([os.environ["VEXLAR_NXMX"], "-e", self.description_path, "-d", "raw", "-o",
                        "xtal.nxs"], cwd=self.dir, check=True, capture_output=True)
        out = os.path.join(self.dir, "look-nxmx")
        done = look("xtal.nxs", "-o", out, "--json", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "frames.json")) as f:
            nxmx = json.load(f)
        keys = ("number", "total_counts", "brightest_pixel", "saturated_pixels", "background",
                "stands_out")
        # Both runs saturate at the counters' cap, 11810: the NXmx file's
        # saturation_value is the largest trusted count below it.
        self.assertEqual(nxmx["run"]["saturation"], self.frames["run"]["saturation"])
        self.assertEqual(nxmx["run"]["saturation"], 11810)
        for a, b in zip(self.frames["frames"], nxmx["frames"]):
            self.assertEqual({k: a[k] for k in keys}, {k: b[k] for k in keys})
            self.assertAlmostEqual(a["angle"], b["angle"], places=4)
        self.assertEqual(beam_mark(pixels(os.path.join(out, "run.png"))),
                         beam_mark(self.run_png))


class Figures(unittest.TestCase):
    def test_one_frame_measured(self):
        trusted = np.ones((10, 21), dtype=bool)
        trusted[:, 0] = False
        counts = np.full((10, 21), 2, dtype=np.int32)
        counts[3, 5] = 50
        counts[4, 6] = 11810
        counts[:, 0] = 1000  # untrusted: counts for nothing
        m = frame_statistics.Measure(trusted, 11810)
        r = m.frame(counts.copy())
        self.assertEqual(r["total_counts"], 2 * 198 + 50 + 11810)
        self.assertEqual(r["brightest_pixel"], 11810)
        self.assertEqual(r["saturated_pixels"], 1)
        # 200 trusted pixels: the brightest 1 % (two) left out, the rest are 2.
        self.assertEqual(r["background"], 2.0)
        self.assertEqual(m.projection[0, 0], 0)

    def test_a_frame_stands_out_only_against_its_neighbours(self):
        def records(totals, saturated=None):
            saturated = saturated or [0] * len(totals)
            return [None if t is None else
                    {"total_counts": t, "saturated_pixels": s, "background": t / 1000,
                     "centre_of_counts": [250.0, 260.0]} for t, s in zip(totals, saturated)]

        cases = [
            ("steady", [1000 + 10 * (i % 3) for i in range(20)], None, {}),
            ("blank", [1000] * 9 + [3] + [1000] * 10, None, {9: ["blank"]}),
            ("drift is no fault", [1000 + 30 * i for i in range(40)], None, {}),
            ("flooded", [1000] * 20, [0] * 5 + [500] + [0] * 14, {5: ["saturated"]}),
            ("a few saturated pixels", [1000] * 20, [0] * 5 + [20] + [0] * 14, {}),
        ]
        for name, totals, saturated, expected in cases:
            with self.subTest(name):
                rs = [r or {"total_counts": None} for r in records(totals, saturated)]
                frame_statistics.standing_out(rs, 266000)
                found = {i: r["stands_out"] for i, r in enumerate(rs) if r["stands_out"]}
                self.assertEqual({i: v for i, v in found.items() if v != ["background"]},
                                 expected)


class RunName(unittest.TestCase):
    def test_the_title_names_the_output_root(self):
        """The run's name is the output root, a '#' in it kept: only the run of '#'
        before .cbf stands for the number."""
        with tempfile.TemporaryDirectory(prefix="vexlar-look-name-") as d:
            for root, name in ((b"cbf/r#1", "r#1"), (b"cbf/xtal", "xtal"), (b"cbf/s_", "s")):
                with self.subTest(root):
                    facts = experiment.read_log(log_bytes(root=root))
                    described = experiment.build(facts, oscillation=0.25, axis=[1, 0, 0],
                                                 distance=530)
                    path = os.path.join(d, "run.vexlar.json")
                    with open(path, "w") as f:
                        f.write(experiment.dumps(described))
                    self.assertEqual(run_frames.open_run(path).name, name)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vexlar-look-cli-")
        self.dir = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def test_refusals_are_one_line_and_status_1(self):
        d = self.dir
        os.mkfifo(os.path.join(d, "fifo"))
        with open(os.path.join(d, "text.json"), "w") as f:
            f.write("not json\n")
        with open(os.path.join(d, "a-file"), "w") as f:
            f.write("x")
        good = {"format": "vexlar-experiment", "version": 1}
        with open(os.path.join(d, "bare.vexlar.json"), "w") as f:
            json.dump(good, f)
        cases = [
            (["absent.vexlar.json", "-o", "out"], "absent.vexlar.json"),
            (["fifo", "-o", "out"], "fifo: not a regular file"),
            ([".", "-o", "out"], "not a regular file"),
            (["text.json", "-o", "out"], "text.json"),
            (["bare.vexlar.json", "-o", "out"], "bare.vexlar.json"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                done = look(*args, cwd=d)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("vexlar-look: "), done.stderr)
                self.assertIn(said, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertFalse(os.path.exists(os.path.join(d, "out")))

    def test_gnu_conventions(self):
        helped = look("--help")
        self.assertEqual(helped.returncode, 0)
        self.assertIn("--frames", helped.stdout)
        version = look("--version")
        self.assertEqual((version.returncode, version.stdout), (0, "vexlar-look (vexlar) 1.0\n"))
        stray = look("a.json", "b.json", "-o", "out", cwd=self.dir)
        self.assertEqual(stray.returncode, 2)
        self.assertIn("unrecognized arguments: b.json", stray.stderr)


class RangesAndOutput(Series):
    def test_frame_ranges_and_their_refusals(self):
        for args, status, said in [
            (["--frames", "3:5"], 0, None), (["--frame", "7"], 0, None),
            (["--frames", "3-5"], 0, None),
            (["--frames", "5:3"], 1, "above the last"), (["--frames", "30:40"], 1, "1 to 24"),
            (["--frames", "20:30"], 1, "1 to 24"), (["--frames", "0-3"], 1, "1 to 24"),
            (["--frame", "x"], 1, "not a frame number"), (["--frames", "3"], 1, "A:B"),
            (["--frame", " 7"], 1, "not a frame number"), (["--frame", "7.0"], 1, "not a frame"),
            (["--frames", "3:5 "], 1, "A:B"), (["--frames", "3::5"], 1, "A:B"),
            (["--frame", "\uff17"], 1, "not a frame number"),
            (["--frame", str(REMOVED)], 1, "none of the frames chosen has data"),
        ]:
            with self.subTest(args=args):
                out = os.path.join(self.dir, "range")
                done = look(self.description_path, "-o", out, "--json", *args)
                self.assertEqual(done.returncode, status, done.stderr)
                if said:
                    self.assertIn(said, done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1)
                    continue
                with open(os.path.join(out, "frames.json")) as f:
                    numbers = [r["number"] for r in json.load(f)["frames"]]
                self.assertEqual(numbers, [3, 4, 5] if args[0] == "--frames" else [7])

    def test_a_damaged_cbf_file_is_refused_by_name(self):
        def cut_short(data):
            return data[:len(data) // 2]

        def one_bit_changed(data):
            # A bit of the compressed pixels: FabIO decodes them, and only its check
            # of the section's MD5 sum tells.
            at = data.index(b"\x0c\x1a\x04\xd5") + 4 + 5000
            return data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1:]

        def fifo(data):
            # A FIFO at a file's name, in this scratch folder: reading it would block.
            return None

        def tiff_magic(data):
            return b"II*\x00" + data[4:]

        def empty(data):
            return b""

        def cut_in_the_header(data):
            return data[:300]

        def random_bytes(data):
            return np.random.default_rng(5).integers(0, 256, 4096, dtype=np.uint8).tobytes()

        # (damage, what the one line says of it)
        for damage, said in ((cut_short, "cut short"), (one_bit_changed, "MD5"),
                             (fifo, "not a regular file"), (tiff_magic, "a TIFF file"),
                             (empty, "empty"), (cut_in_the_header, "cut short"),
                             (random_bytes, "not a CBF file")):
            with self.subTest(damage.__name__):
                folder = os.path.join(self.dir, damage.__name__)
                os.makedirs(folder)
                for n in (1, 2, 3):
                    name = f"xtal_{n:02d}.cbf"
                    with open(os.path.join(self.dir, "cbf", name), "rb") as f:
                        data = f.read()
                    data = damage(data) if n == 2 else data
                    if data is None:
                        os.mkfifo(os.path.join(folder, name))
                        continue
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(data)
                described = copy.deepcopy(self.description)
                described["frames"].update(first=1, last=3, raw_last=3, missing=[])
                with open(os.path.join(folder, "xtal.vexlar.json"), "w") as f:
                    json.dump(described, f)
                done = look(os.path.join(folder, "xtal.vexlar.json"), "-o",
                            os.path.join(folder, "look"), timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn("xtal_02.cbf: cannot read the CBF file", done.stderr)
                self.assertIn(said, done.stderr)
                # No picture, and not the folder made for them.
                self.assertFalse(os.path.exists(os.path.join(folder, "look")))

    def test_a_damaged_nxmx_frame_is_refused_by_name(self):
        import h5py

        path = os.path.join(self.dir, "damaged.nxs")
        subprocess.run([os.environ["VEXLAR_NXMX"], "-e", self.description_path, "-d", "raw", "-o",
                        path], cwd=self.dir, check=True, capture_output=True)
        with h5py.File(path, "r") as f:
            chunk = f["/entry/data/data"].id.get_chunk_info(2)
        # Frame 3's LZ4 data zeroed after the chunk's header and first block size:
        # the checked decoder refuses them, naming the block.
        with open(path, "r+b") as f:
            f.seek(chunk.byte_offset + 16)
            f.write(bytes(chunk.size - 16))
        out = os.path.join(self.dir, "look-damaged")
        done = look(path, "-o", out)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("damaged.nxs: frame 3: damaged chunk: block 1", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "run.png")))

    def test_a_read_out_beyond_the_files_is_refused_before_anything_is_made(self):
        """A description whose read-out is 20000 x 20000 (the rules allow it) beside
        516 x 516 files: refused in one line from the first file's header, before
        masks of 20156 x 20156 pixels are made."""
        path = os.path.join(self.dir, "cbf", "large.vexlar.json")
        described = copy.deepcopy(self.description)
        described["frames"]["readout"] = [20000, 20000]
        with open(path, "w") as f:
            json.dump(described, f)
        out = os.path.join(self.dir, "look-large")
        done = look(path, "-o", out)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr.splitlines(), [
            f"vexlar-look: {path} does not describe {self.dir}/cbf/xtal_01.cbf: its image is "
            "516 x 516 pixels, not the 20156 x 20156 of frames.readout"])
        self.assertFalse(os.path.exists(out))

    def test_only_the_frames_written_are_read(self):
        """An NXmx file of 2000 frames of which 23 were written: the missing ones come
        from the chunk index, and only the written chunks are read."""
        from vexlar.formats import nxmx_chunks
        from vexlar.look import command as look_command

        described = copy.deepcopy(self.description)
        frames = described["frames"]
        frames.update(raw_last=2000, last=2000,
                      missing=sorted(set(frames["missing"]) | set(range(FRAMES + 1, 2001))))
        path = os.path.join(self.dir, "cbf", "sparse.vexlar.json")
        with open(path, "w") as f:
            json.dump(described, f)
        nxs = os.path.join(self.dir, "sparse.nxs")
        subprocess.run([os.environ["VEXLAR_NXMX"], "-e", path, "-d", "raw", "-o", nxs],
                       cwd=self.dir, check=True, capture_output=True)
        run_ = run_frames.open_run(nxs)
        self.assertEqual(run_.missing, {REMOVED} | set(range(FRAMES + 1, 2001)))
        reads = []
        original = nxmx_chunks.Frames.read
        nxmx_chunks.Frames.read = lambda frames_, index: reads.append(index) or \
            original(frames_, index)
        try:
            records, _ = look_command.measure(run_, run_.numbers, False)
        finally:
            nxmx_chunks.Frames.read = original
        self.assertEqual(sorted(reads), [n - 1 for n in range(1, FRAMES + 1) if n != REMOVED])
        self.assertEqual(sum(r["total_counts"] is None for r in records), 2000 - FRAMES + 1)
        self.assertEqual(len(look_pictures.missing_spans(run_, records)), 2)

    def test_outputs_replace_older_ones_and_leave_no_temporary_file(self):
        out = os.path.join(self.dir, "again")
        os.makedirs(out)
        with open(os.path.join(out, "run.png"), "w") as f:
            f.write("old")
        os.symlink("/nonexistent/target", os.path.join(out, "frames.png"))
        done = look(self.description_path, "-o", out, "--frame", "2")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["frames.png", "run.png"])
        self.assertFalse(os.path.islink(os.path.join(out, "frames.png")))
        for name in ("run.png", "frames.png"):
            with Image.open(os.path.join(out, name)) as image:
                self.assertEqual(image.format, "PNG")
        # A FIFO (made in this scratch folder) at a picture's name is refused and kept.
        special = os.path.join(self.dir, "special")
        os.makedirs(special)
        os.mkfifo(os.path.join(special, "frames.png"))
        done = look(self.description_path, "-o", special, "--frame", "2", timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr.splitlines(),
                         [f"vexlar-look: {os.path.join(special, 'frames.png')}: not a regular file"])
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(special, "frames.png")).st_mode))
        self.assertEqual(sorted(n for n in os.listdir(special) if n.startswith(".")), [])
        with open(os.path.join(self.dir, "a-file"), "w") as f:
            f.write("x")
        done = look(self.description_path, "-o", os.path.join(self.dir, "a-file"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("not a folder", done.stderr)


# "frames DONE/TOTAL (PERCENT%)", as the C++ programs draw it (src/progress/).
PROGRESS = re.compile(rb"frames \d+/\d+ \(\d+%\)")
# The summary line of the faulty series, in parts.
SUMMARY = ("3 stand out (", f"{BLANK} blank, {FLOODED} ", "saturated", f", {SHIFTED} shifted)",
           f"1 missing ({REMOVED})",
           f"; vexlar-experiment --exclude {BLANK},{FLOODED},{SHIFTED} leaves them out of every "
           "reader")


class Progress(Series):
    def under_terminal(self, *options, env=None, columns=80):
        """vexlar-look run under a pseudo-terminal `columns` wide (util-linux's
        script): what the terminal showed."""
        command = shlex.join([sys.executable, "-m", "vexlar.look.command", self.description_path,
                              "-o", os.path.join(self.dir, "progress"), *options])
        done = subprocess.run(["script", "-qec", f"stty cols {columns}; {command}", "/dev/null"],
                              capture_output=True, cwd=self.dir, env=env,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def test_progress_on_a_terminal_cut_to_its_width_and_cleared(self):
        # 12 columns: narrower than the first line drawn, "frames 1/24 (4%)".
        for columns in (80, 12):
            with self.subTest(columns=columns):
                shown = self.under_terminal(columns=columns)
                # The terminal ends the summary line with CR LF.
                *drawn, cleared, summary = shown.removesuffix(b"\r\n").split(b"\r")
                self.assertTrue(drawn and all(PROGRESS.match(part) if columns == 80 else
                                              part.startswith(b"frames ") for part in drawn),
                                shown)
                self.assertTrue(all(len(part) < columns for part in drawn), shown)
                # The last line drawn is covered by blanks, then the summary follows.
                self.assertRegex(cleared, rb"^ +$")
                self.assertEqual(len(cleared), max(len(part) for part in drawn[-1:]))
                self.assertTrue(summary.startswith(b"vexlar-look: wrote "), shown)
                self.assertNotIn(b"\n", summary)
        env = dict(os.environ)
        env["VEXLAR_NO_PROGRESS"] = "1"
        for name, output in [("--quiet", self.under_terminal("--quiet")),
                             ("VEXLAR_NO_PROGRESS=1", self.under_terminal(env=env))]:
            with self.subTest(name):
                self.assertIsNone(PROGRESS.search(output))
        with tempfile.TemporaryFile() as log:
            redirected = subprocess.run(
                [sys.executable, "-m", "vexlar.look.command", self.description_path, "-o",
                 os.path.join(self.dir, "progress")], stdout=subprocess.PIPE, stderr=log)
            log.seek(0)
            (line,) = log.read().decode().splitlines()
        self.assertEqual((redirected.returncode, redirected.stdout), (0, b""))
        for part in SUMMARY:
            self.assertIn(part, line)

    def test_a_failed_progress_write_changes_nothing(self):
        """Standard error a terminal opened read-only: every write to it fails; the
        pictures are written all the same and the status is 0."""
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        read_only = os.open(os.ttyname(slave), os.O_RDONLY | os.O_NOCTTY)
        os.close(slave)
        self.addCleanup(os.close, read_only)
        out = os.path.join(self.dir, "read-only-terminal")
        done = subprocess.run([sys.executable, "-m", "vexlar.look.command",
                               self.description_path, "-o", out], stderr=read_only,
                              stdout=subprocess.PIPE, timeout=120)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(sorted(os.listdir(out)), ["frames.png", "run.png"])


if __name__ == "__main__":
    unittest.main()
