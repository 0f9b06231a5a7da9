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

from vexlar_dxtbx import experiment
from vexlar_dxtbx.FormatCBFMiniVexlar import FormatCBFMiniVexlar

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = os.path.join(HERE, os.pardir, "tests", "experiment", "description_cases.json")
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
    return (case.get("prefix", "") + text).encode("utf-8", "surrogatepass")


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

    def programs(self, path: str) -> dict:
        """The verdicts of vexlar-nxmx and vexlar-xds-inp: None for an acceptance,
        else the reason their refusal gives."""
        d = os.path.dirname(path)
        nxmx = subprocess.run([os.environ["VEXLAR_NXMX"], "-e", path, "-o",
                               os.path.join(d, "out.h5"), "-d", self.raw + "/", "-c", "1:2",
                               "-s", "1"], capture_output=True, text=True, timeout=60)
        xds = subprocess.run([sys.executable, "-m", "vexlar_dxtbx.xds_inp", "--experiment", path,
                              "-o", os.path.join(d, "XDS.INP")], capture_output=True, text=True,
                             timeout=120)
        verdicts = {}
        line = f"*** Error: Experiment description {path}: "
        if nxmx.returncode == 0:
            verdicts["vexlar-nxmx"] = None
        else:
            self.assertTrue(nxmx.stdout.startswith(line), nxmx.stdout)
            self.assertEqual(nxmx.stdout.count("\n"), 1, nxmx.stdout)
            verdicts["vexlar-nxmx"] = nxmx.stdout[len(line):].rstrip("\n")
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
                    continue
                for reader, reason in verdicts.items():
                    self.assertIsNotNone(reason, f"{reader} accepted it")
                    self.assertIn(case["says"], reason, reader)
                    self.assertNotIn("\n", reason, reader)
                self.assertEqual(len({comparable(r) for r in verdicts.values()}), 1, verdicts)


if __name__ == "__main__":
    unittest.main()
