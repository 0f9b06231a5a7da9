# SPDX-License-Identifier: BSD-3-Clause
"""Every reader of an experiment description gives the same verdict, in the same words,
on the one table of cases (tests/experiment/description_cases.json): vexlar-nxmx (the
C++ reader, through the program), the Python load, the format class through dxtbx
(a refused description is named in a warning and the geometry stays a placeholder)
and vexlar-xds-inp --experiment. Also special files at the description's name, and
the files a description does not describe.

Run by CTest with VEXLAR, VEXLAR_NXMX and VEXLAR_MAKE_SERIES naming the built
programs and PYTHONPATH holding the format class and its metadata.
"""

from __future__ import annotations

import copy
import concurrent.futures
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from vexlar.description import experiment
from vexlar.formats.FormatCBFMiniVexlar import FormatCBFMiniVexlar

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir))
CASES = os.path.join(REPO, "tests", "experiment", "description_cases.json")
# The header's placeholders, which a refused description leaves in place.
PLACEHOLDER_DISTANCE_MM = 300.0


def case_text(base: dict, case: dict) -> bytes:
    """The bytes of one case, as tests/experiment/description_cases.cpp builds them."""
    if "text" in case:
        text = case["text"]
        return (text if isinstance(text, str) else "".join(p * n for p, n in text)).encode(
            "utf-8")
    d = copy.deepcopy(base)

    def parent(path):
        *names, leaf = path.split(".")
        node = d
        for name in names:
            node = node[int(name)] if name.isdigit() else node[name]
        return node, (int(leaf) if leaf.isdigit() else leaf)

    def put(path, value):
        node, leaf = parent(path)
        node[leaf] = value

    for path in case.get("delete", []):
        node, leaf = parent(path)
        del node[leaf]
    for path, value in case.get("set", {}).items():
        put(path, value)
    for path, repeat in case.get("repeat", {}).items():
        put(path, [copy.deepcopy(repeat["item"]) for _ in range(repeat["count"])])
    for path, depth in case.get("nest", {}).items():
        nested = []
        for _ in range(depth - 1):
            nested = [nested]
        put(path, nested)
    for path, length in case.get("pad", {}).items():
        put(path, "x" * length)
    text = json.dumps(d, separators=(",", ":"), ensure_ascii=False)
    for old, new in case.get("replace", []):
        text = text.replace(old, new, 1)
    return (case.get("prefix", "") + text + case.get("suffix", "")).encode(
        "latin-1" if case.get("latin1") else "utf-8")


def runs_of(mask) -> list[list[int]]:
    """The True pixels of a 2-d mask as runs [row, first column, column after the
    last], row by row, as the table's untrusted_runs lists them."""
    runs = []
    for y, row in enumerate(mask.tolist()):
        x = 0
        while x < len(row):
            if not row[x]:
                x += 1
                continue
            start = x
            while x < len(row) and row[x]:
                x += 1
            runs.append([y, start, x])
    return runs


def comparable(reason: str) -> str:
    """A reason with the parser's own detail of a JSON syntax fault left out."""
    return reason.split(" (")[0] if reason.startswith("is not JSON") else reason


class OneTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(CASES, encoding="utf-8") as f:
            cls.table = json.load(f)
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-rules-")
        cls.raw = os.path.join(cls.scratch.name, "raw")
        os.makedirs(cls.raw)
        subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], cls.raw, "1", "2"], check=True)
        subprocess.run([os.environ["VEXLAR"], "-d", cls.raw + "/", "-c", "1:1", "-o",
                        os.path.join(cls.scratch.name, "one")], check=True, capture_output=True)
        cls.cbf = os.path.join(cls.scratch.name, "one_1.cbf")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def place(self, index: int, case: dict) -> tuple[str, str]:
        """The case's description written beside one CBF file that it names; the
        paths of both."""
        d = os.path.join(self.scratch.name, f"case{index}")
        os.makedirs(d)
        template = case.get("set", {}).get("frames.template", "sample_###.cbf")
        if not re.fullmatch(r"[^/]*_#+\.cbf", template):
            template = "sample_###.cbf"
        cbf = os.path.join(d, experiment.file_name(template, 1))
        shutil.copy(self.cbf, cbf)
        path = experiment.description_path(cbf)
        with open(path, "wb") as f:
            f.write(case_text(self.table["base"], case))
        return path, cbf

    def programs(self, path: str, xds=True) -> dict:
        """The verdicts of vexlar-nxmx and (with `xds`) vexlar-xds-inp: None for an
        acceptance, else the reason their refusal gives."""
        out = os.path.join(self.scratch.name, os.path.basename(os.path.dirname(path)))
        nxmx = subprocess.run([os.environ["VEXLAR_NXMX"], "-e", path, "-o", out + ".h5", "-d",
                               self.raw + "/", "-c", "1:2", "-s", "1"], capture_output=True,
                              text=True, errors="replace", timeout=60)
        verdicts = {}
        line = f"*** Error: Experiment description {path}: "
        if nxmx.returncode == 0:
            verdicts["vexlar-nxmx"] = None
        else:
            self.assertTrue(nxmx.stdout.startswith(line), nxmx.stdout)
            self.assertEqual(nxmx.stdout.count("\n"), 1, nxmx.stdout)
            verdicts["vexlar-nxmx"] = nxmx.stdout[len(line):].rstrip("\n")
        if not xds:
            return verdicts
        xds = subprocess.run([sys.executable, "-m", "vexlar.xds.xds_inp", "--experiment", path,
                              "-o", out + ".INP"], capture_output=True, text=True, timeout=120)
        if xds.returncode == 0:
            verdicts["vexlar-xds-inp"] = None
        else:
            start = f"vexlar-xds-inp: {path}: "
            self.assertTrue(xds.stderr.startswith(start), xds.stderr)
            self.assertEqual(xds.stderr.count("\n"), 1, xds.stderr)
            verdicts["vexlar-xds-inp"] = xds.stderr[len(start):].rstrip("\n")
        return verdicts

    def format_class(self, path: str, cbf: str):
        """The format class's verdict through dxtbx: None when it took the
        description, else the reason its warning names."""
        logger = logging.getLogger("dxtbx.format.vexlar")
        with self.assertLogs(logger, logging.WARNING) as logged:
            logger.warning("marker")
            # dxtbx's importer takes a '#' in a file name for a template's digit, so
            # the class is asked directly.
            image = FormatCBFMiniVexlar(cbf)
            detector, scan = image.get_detector(), image.get_scan()
        warnings = logged.output[1:]
        if not warnings:
            d = experiment.load(path)
            self.assertEqual(detector[0].get_distance(), d["detector"]["distance"])
            self.assertEqual(scan.get_oscillation(), experiment.file_oscillation(d, 1))
            return None
        self.assertEqual(len(warnings), 1, warnings)
        self.assertAlmostEqual(detector[0].get_distance(), PLACEHOLDER_DISTANCE_MM)
        self.assertEqual(scan.get_oscillation()[1], 1.0)
        prefix = f"WARNING:dxtbx.format.vexlar:vexlar: ignoring the experiment description {path}: "
        self.assertTrue(warnings[0].startswith(prefix), warnings[0])
        suffix = "; the geometry is a placeholder"
        self.assertTrue(warnings[0].endswith(suffix), warnings[0])
        return warnings[0][len(prefix):-len(suffix)]

    def assertHoldAlike(self, case: dict, path: str):
        """The table's axis and untrusted pixels, exactly, in the Python load (and the
        format class, which takes both from it) and in the NXmx file vexlar-nxmx
        wrote from the case (`programs`), read with h5py."""
        if "axis" not in case and "untrusted_runs" not in case:
            return
        import h5py

        d = experiment.load(path)
        nxs = os.path.join(self.scratch.name, os.path.basename(os.path.dirname(path)) + ".h5")
        with h5py.File(nxs, "r") as f:
            # NeXus's (McStas) frame is DIALS's turned half about y: (-x, y, -z).
            x, y, z = f["/entry/sample/transformations/omega"].attrs["vector"].tolist()
            written_axis = [-x, y, -z]
            written_mask = f["/entry/instrument/detector/pixel_mask"][()] & 256 != 0
        if "axis" in case:
            self.assertEqual(experiment.rotation(d)[0], case["axis"], "load")
            self.assertEqual(written_axis, case["axis"], "vexlar-nxmx")
        if "untrusted_runs" in case:
            width, height = experiment.image_size(d)
            self.assertEqual(runs_of(experiment.untrusted_mask(d, width, height)),
                             case["untrusted_runs"], "load")
            self.assertEqual(runs_of(written_mask), case["untrusted_runs"], "vexlar-nxmx")

    def test_vexlar_nxmx_and_the_python_load_agree_on_the_fuzz_regressions(self):
        # Inputs the fuzz target found, one for each reason either reader gives.
        folder = os.path.join(REPO, "fuzz", "regressions", "experiment")
        names = sorted(os.listdir(folder))
        self.assertGreater(len(names), 50)
        for name in names:
            path = os.path.join(folder, name)
            with self.subTest(name):
                try:
                    experiment.load(path)
                    python = None
                except experiment.DescriptionError as error:
                    python = comparable(str(error)[len(path) + 2:])
                nxmx = self.programs(path, xds=False)["vexlar-nxmx"]
                self.assertEqual(python, nxmx if nxmx is None else comparable(nxmx))

    def test_every_reader_gives_every_verdict_in_the_same_words(self):
        placed = [self.place(i, case) for i, case in enumerate(self.table["cases"])]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            programs = list(pool.map(lambda p: self.programs(p[0]), placed))
        for case, (path, cbf), verdicts in zip(self.table["cases"], placed, programs):
            with self.subTest(case["name"]):
                try:
                    experiment.load(path)
                    verdicts["load"] = None
                except experiment.DescriptionError as error:
                    self.assertTrue(str(error).startswith(path + ": "), error)
                    verdicts["load"] = str(error)[len(path) + 2:]
                verdicts["format class"] = self.format_class(path, cbf)
                if case["verdict"] == "accept":
                    self.assertEqual(set(verdicts.values()), {None}, verdicts)
                    self.assertHoldAlike(case, path)
                    continue
                for reader, reason in verdicts.items():
                    self.assertIsNotNone(reason, f"{reader} accepted it")
                    self.assertIn(case["says"], reason, reader)
                    self.assertNotIn("\n", reason, reader)
                self.assertEqual(len({comparable(r) for r in verdicts.values()}), 1, verdicts)


def run_series(workdir, name, root="cbf/s", frames=10, width=512, height=512, options=()):
    """A generated series converted by vexlar -v (and `options`) into
    WORKDIR/NAME/ROOT_*; the directory, holding the log vexlar.log."""
    d = os.path.join(workdir, name)
    os.makedirs(os.path.join(d, "raw"))
    os.makedirs(os.path.join(d, os.path.dirname(root)))
    subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "-w", str(width), "-h", str(height),
                    "raw", "1", str(frames)], cwd=d, check=True)
    with open(os.path.join(d, "vexlar.log"), "wb") as log:
        subprocess.run([os.environ["VEXLAR"], "-v", "-d", "raw/", "-c", f"1:{frames}", *options,
                        "-o", root],
                       cwd=d, check=True, stdout=log)
    return d


def command(module, *args, cwd=None):
    return subprocess.run([sys.executable, "-m", module, *args], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


DESCRIBE = ["--distance", "530", "--axis", "1,0,0", "--oscillation", "0.25"]
# Special files made at a name that a reader is given, in a scratch folder only.
SPECIAL_FILES = {"a FIFO": os.mkfifo, "a link to /dev/zero": lambda p: os.symlink("/dev/zero", p),
                 "a directory": os.mkdir}


class Files(unittest.TestCase):
    """Files at the description's name that are not descriptions, and CBF files that
    a description beside them does not describe."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-described-")
        cls.run_dir = run_series(cls.scratch.name, "run", options=["-b", "3"])
        done = command("vexlar.description.command", "vexlar.log", *DESCRIBE, cwd=cls.run_dir)
        assert done.returncode == 0, done.stderr
        cls.cbf = os.path.join(cls.run_dir, "cbf")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def copy_of_run(self, name, change=None):
        """A copy of the run's CBF directory, its description changed by `change`."""
        d = os.path.join(self.scratch.name, name)
        shutil.copytree(self.cbf, d)
        if change:
            path = os.path.join(d, "s.vexlar.json")
            description = experiment.load(path)
            change(description)
            experiment.save(description, path)
        return d

    def image(self, path):
        """The format class's (detector distance, scan oscillation, warnings) for one
        file."""
        logger = logging.getLogger("dxtbx.format.vexlar")
        with self.assertLogs(logger, logging.WARNING) as logged:
            logger.warning("marker")
            image = FormatCBFMiniVexlar(path)
            distance = image.get_detector()[0].get_distance()
            oscillation = image.get_scan().get_oscillation()
        return distance, oscillation, logged.output[1:]

    def test_special_files_are_refused_at_once_by_every_python_reader(self):
        d = os.path.join(self.scratch.name, "special")
        os.makedirs(d)
        cbf = os.path.join(d, "s_01.cbf")
        shutil.copy(os.path.join(self.cbf, "s_01.cbf"), cbf)
        description = os.path.join(d, "s.vexlar.json")
        for kind, make in SPECIAL_FILES.items():
            with self.subTest(kind):
                make(description)
                self.addCleanup(lambda: os.rmdir(description) if os.path.isdir(description)
                                else os.remove(description))
                done = command("vexlar.xds.xds_inp", "--experiment", description, "-o",
                               os.path.join(d, "XDS.INP"))
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr, f"vexlar-xds-inp: {description}: is not a regular "
                                              "file\n")
                # The format class in a process of its own, which a FIFO would hang.
                shown = subprocess.run(
                    [sys.executable, "-c", "import logging, sys; logging.basicConfig(); from vexlar.formats.FormatCBFMiniVexlar "
                     "import FormatCBFMiniVexlar as F; "
                     "print(F(sys.argv[1]).get_detector()[0].get_distance())", cbf],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertAlmostEqual(float(shown.stdout), PLACEHOLDER_DISTANCE_MM)
                self.assertIn(f"ignoring the experiment description {description}: is not a "
                              "regular file; the geometry is a placeholder", shown.stderr)
                self.doCleanups()

    def test_special_files_at_an_nxmx_name_are_refused_at_once(self):
        d = os.path.join(self.scratch.name, "special-nxmx")
        os.makedirs(d)
        path = os.path.join(d, "s_master.h5")
        for kind, make in SPECIAL_FILES.items():
            with self.subTest(kind):
                make(path)
                try:
                    for module, prog, args in (
                            ("vexlar.xds.xds_inp", "vexlar-xds-inp",
                             ["--nxmx", path, "-o", os.path.join(d, "XDS.INP")]),
                            ("vexlar.look.command", "vexlar-look",
                             [path, "-o", os.path.join(d, "look")])):
                        done = command(module, *args)
                        self.assertEqual(done.returncode, 1, done.stderr)
                        self.assertEqual(done.stderr, f"{prog}: {path}: not a regular file\n")
                    self.assertFalse(os.path.exists(os.path.join(d, "XDS.INP")))
                finally:
                    if os.path.isdir(path) and not os.path.islink(path):
                        os.rmdir(path)
                    else:
                        os.remove(path)

    def test_files_the_description_does_not_describe_keep_the_placeholders(self):
        d = self.copy_of_run("other", lambda desc: desc["frames"].update(missing=[5]))
        shutil.copy(os.path.join(d, "s_10.cbf"), os.path.join(d, "s_11.cbf"))
        shutil.copy(os.path.join(d, "s_03.cbf"), os.path.join(d, "s_0003.cbf"))
        shutil.copy(os.path.join(d, "s_denoised_03.cbf"), os.path.join(d, "s_denoised_0003.cbf"))
        for name, angles in [("s_03.cbf", (0.5, 0.25)), ("s_denoised_03.cbf", (0.5, 0.25)),
                             ("s_denoised_05.cbf", (1.0, 0.25))]:
            self.assertEqual(self.image(os.path.join(d, name)), (530.0, angles, []), name)
        cases = {"s_11.cbf": "its number 11 is outside 1..10",
                 "s_denoised_0003.cbf": "its name is not s_denoised_03.cbf, as the template "
                                        "s_##.cbf names it",
                 "s_05.cbf": "the description lists number 5 as missing",
                 "s_0003.cbf": "its name is not s_03.cbf, as the template s_##.cbf names it"}
        for name, reason in cases.items():
            with self.subTest(name):
                experiment._warned.clear()
                distance, oscillation, warnings = self.image(os.path.join(d, name))
                self.assertAlmostEqual(distance, PLACEHOLDER_DISTANCE_MM)
                self.assertEqual(oscillation[1], 1.0)
                self.assertEqual(len(warnings), 1, warnings)
                self.assertIn(f"does not describe {os.path.join(d, name)}: {reason}; the geometry "
                              "of the files it does not describe is a placeholder", warnings[0])

    def test_dials_import_of_a_refused_description_warns_and_keeps_the_placeholders(self):
        def nonsense(description):
            description["goniometer"]["axis"] = [0, 0, 0]
            description["beam"]["wavelength"] = 0

        d = self.copy_of_run("import", nonsense)
        with open(os.path.join(d, "s.vexlar.json")) as f:
            text = f.read().replace('"wavelength": 0', '"wavelength": 0.0')
        with open(os.path.join(d, "s.vexlar.json"), "w") as f:
            f.write(text.replace('"distance": 530', '"distance": 530, "distance": -5', 1))
        done = subprocess.run(["dials.import", *sorted(
            os.path.join(d, n) for n in os.listdir(d) if re.fullmatch(r"s_\d+\.cbf", n))],
            cwd=d, capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotIn("Traceback", done.stdout + done.stderr)
        self.assertIn('holds the key "distance" twice in one object; the geometry is a '
                      "placeholder", done.stdout + done.stderr)
        with open(os.path.join(d, "imported.expt")) as f:
            (panel,) = json.load(f)["detector"][0]["panels"]
        self.assertAlmostEqual(-panel["origin"][2], PLACEHOLDER_DISTANCE_MM)

    def test_files_of_another_read_out_are_not_described_and_xds_inp_refuses(self):
        d = self.copy_of_run("readout", lambda desc: desc["frames"].update(readout=[256, 256]))
        experiment._warned.clear()
        distance, _, warnings = self.image(os.path.join(d, "s_02.cbf"))
        self.assertAlmostEqual(distance, PLACEHOLDER_DISTANCE_MM)
        self.assertIn("its image is 516 x 516 pixels, not the 258 x 258 of frames.readout",
                      warnings[0])
        description = os.path.join(d, "s.vexlar.json")
        done = command("vexlar.xds.xds_inp", "--experiment", description, "-o",
                       os.path.join(d, "XDS.INP"))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, f"vexlar-xds-inp: {description} does not describe "
                                      f"{os.path.join(d, 's_01.cbf')}: its image is 516 x 516 "
                                      "pixels, not the 258 x 258 of frames.readout\n")
        self.assertFalse(os.path.exists(os.path.join(d, "XDS.INP")))


class Logs(unittest.TestCase):
    """vexlar-experiment on logs whose runs the options contradict, or whose output
    root holds a '#'."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-logs-")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def describe(self, d, *options):
        return command("vexlar.description.command", "vexlar.log", *DESCRIBE, *options,
                       "-o", "-", cwd=d)

    def assertRefused(self, done, says):
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        self.assertIn(says, done.stderr)

    def test_options_the_log_contradicts_are_refused(self):
        quad = run_series(self.scratch.name, "quad", frames=3)
        half = run_series(self.scratch.name, "half", frames=3, width=256, height=256)
        self.assertEqual(self.describe(quad).returncode, 0)
        self.assertEqual(json.loads(self.describe(half, "--readout", "256,256").stdout)
                         ["frames"]["readout"], [256, 256])
        for d, options in [(quad, ["--readout", "256,256"]), (half, []),
                           (quad, ["--readout", "512,256"])]:
            with self.subTest(options, run=os.path.basename(d)):
                self.assertRefused(self.describe(d, *options), "is not the size of the log's frames")
        # vexlar refuses -X 256: the low 8 bits of -X divide the long rows' pixels.
        self.assertRefused(self.describe(quad, "--divisor", "256"),
                           "frames.divisor: expected a divisor whose low 8 bits are not all 0")

    def test_an_output_root_holding_a_hash_is_described_and_read(self):
        d = run_series(self.scratch.name, "hash", root="cbf/r#1", frames=3)
        done = command("vexlar.description.command", "vexlar.log", *DESCRIBE, cwd=d)
        self.assertEqual(done.returncode, 0, done.stderr)
        description = experiment.load(os.path.join(d, "cbf", "r#1.vexlar.json"))
        self.assertEqual(description["frames"]["template"], "r#1_#.cbf")
        self.assertEqual(description["frames"]["missing"], [])
        image = FormatCBFMiniVexlar(os.path.join(d, "cbf", "r#1_2.cbf"))
        self.assertEqual(image.get_scan().get_oscillation(), (0.25, 0.25))
        done = command("vexlar.xds.xds_inp", "--experiment", os.path.join("cbf", "r#1.vexlar.json"),
                       cwd=d)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("NAME_TEMPLATE_OF_DATA_FRAMES= cbf/r#1_?.cbf\n", done.stdout)


if __name__ == "__main__":
    unittest.main()
