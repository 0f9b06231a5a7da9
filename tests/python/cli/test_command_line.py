# SPDX-License-Identifier: BSD-3-Clause
"""The command lines of vexlar-experiment and vexlar-xds-inp: GNU habits (--help and
--version exit 0, stray operands and unknown options are usage errors with status 2)
and every numeric option taking a value whose first number is negative after a
blank, as --axis -0.9,0.4,0, which argparse alone takes for an unknown option.

Run by CTest with PYTHONPATH holding the package and its metadata.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import unittest
from importlib import metadata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "description"))
from test_experiment import log_bytes  # noqa: E402

MODULES = {"vexlar-experiment": "vexlar.description.command",
           "vexlar-xds-inp": "vexlar.xds.xds_inp"}
# The options each needs, as (option, value) pairs that a case may replace.
BASE = {
    "vexlar-experiment": [("--distance", "530"), ("--axis", "1,0,0"), ("--oscillation", "0.25"),
                          ("-o", "-")],
    "vexlar-xds-inp": [("--distance", "530"), ("--axis", "1,0,0"), ("--oscillation", "0.25")],
}

# (tool, option, value with a negative first number, status): 0 where the value is
# meant (a backward turn, an axis, an angle, a start, a beam centre off the image's
# corner), 1 where it is nonsense to the experiment; never 2, a usage error.
NEGATIVE = [
    ("vexlar-experiment", "--axis", "-0.9,0.4,0", 0),
    ("vexlar-experiment", "--axis", "-1e-1,4e-1,0", 0),
    ("vexlar-experiment", "--axis-angle", "-20", 0),
    ("vexlar-experiment", "--axis-angle", "-2.5e1", 0),
    ("vexlar-experiment", "--axis-azimuth", "-20", 0),
    ("vexlar-experiment", "--oscillation", "-0.25", 0),
    ("vexlar-experiment", "--oscillation", "-.25", 0),
    ("vexlar-experiment", "--osc", "-2.5e-1", 0),
    ("vexlar-experiment", "--start", "-10", 0),
    ("vexlar-experiment", "--start", "-1e1", 0),
    ("vexlar-experiment", "--beam-centre", "-3.5,270", 0),
    ("vexlar-experiment", "--distance", "-530", 1),
    ("vexlar-experiment", "--calibration", "-0.004", 1),
    ("vexlar-experiment", "--voltage", "-200", 1),
    ("vexlar-experiment", "--wavelength", "-0.025", 1),
    ("vexlar-experiment", "--divisor", "-3", 1),
    ("vexlar-experiment", "--readout", "-512,512", 1),
    ("vexlar-experiment", "--exposure", "-0.1", 1),
    ("vexlar-experiment", "--start", "-inf", 1),
]
# The geometry options are one definition (vexlar.description.options): vexlar-xds-inp's
# log road takes each as vexlar-experiment does.
NEGATIVE += [("vexlar-xds-inp", option, value, status) for _, option, value, status in NEGATIVE
             if option not in ("--beam-centre", "--exposure")]

# (tool, arguments after the log, status, words in standard error): usage errors, and
# frames left out beyond the run, which the description's rules refuse
USAGE = [
    ("vexlar-experiment", ["stray"], 2, "unrecognized arguments: stray"),
    ("vexlar-experiment", ["--bogus"], 2, "unrecognized arguments: --bogus"),
    ("vexlar-experiment", ["--axis"], 2, "expected one argument"),
    ("vexlar-experiment", ["--axis-angle", "20"], 2, "not allowed with argument"),
    ("vexlar-experiment", ["--no-check", "everything"], 2, "invalid choice"),
    ("vexlar-experiment", ["--exclude", "5-3"], 2, "expected frame numbers such as 55,60-62"),
    ("vexlar-experiment", ["--exclude", "5,x"], 2, "expected frame numbers such as 55,60-62"),
    ("vexlar-experiment", ["--exclude", "13"], 1,
     "frames.excluded: expected ascending whole numbers in 1..12, each once"),
    ("vexlar-xds-inp", ["stray"], 2, "unrecognized arguments: stray"),
    ("vexlar-xds-inp", ["--experiment", "x.vexlar.json"], 2, "give either the log or"),
    ("vexlar-xds-inp", ["--bogus"], 2, "unrecognized arguments: --bogus"),
]
# A number is the whole of its text, or a usage error: float() and int() alone take
# blanks around it, "_" between digits, and int() a sign-less "1.5" never.
USAGE += [(tool, [option, value], 2, said) for tool, option, value, said in [
    ("vexlar-experiment", "--distance", " 530", "' 530' is not a number"),
    ("vexlar-experiment", "--distance", "530 ", "'530 ' is not a number"),
    ("vexlar-experiment", "--distance", "530abc", "is not a number"),
    ("vexlar-experiment", "--distance", "5_30", "is not a number"),
    ("vexlar-experiment", "--distance", "0x10", "is not a number"),
    ("vexlar-experiment", "--distance", "\uff15\uff13\uff10", "is not a number"),
    ("vexlar-experiment", "--oscillation", "0.25\n", "is not a number"),
    ("vexlar-experiment", "--start", "1 3", "is not a number"),
    ("vexlar-experiment", "--divisor", "1.5", "'1.5' is not a whole number"),
    ("vexlar-experiment", "--divisor", "3.0", "is not a whole number"),
    ("vexlar-experiment", "--divisor", " 3", "is not a whole number"),
    ("vexlar-experiment", "--readout", "512,512.5", "2 comma-separated whole numbers"),
    ("vexlar-experiment", "--axis", "1, 0, 0", "3 comma-separated numbers"),
    ("vexlar-experiment", "--untrusted", "pixel:1,2x", "SHAPE:NUMBERS wanted"),
    ("vexlar-xds-inp", "--divisor", "1.5", "is not a whole number"),
    ("vexlar-xds-inp", "--start", "1 3", "is not a number"),
    ("vexlar-xds-inp", "--wavelength", "0.025 ", "is not a number"),
    ("vexlar-xds-inp", "--readout", "512 ,512", "2 comma-separated whole numbers"),
]]


def command(tool, args, cwd):
    return subprocess.run([sys.executable, "-m", MODULES[tool], *args], cwd=cwd,
                          capture_output=True, text=True)


def arguments(tool, option, value):
    """The log and BASE[tool] with `option` (perhaps an abbreviation) set to `value`."""
    pairs = dict(BASE[tool])
    for given in [o for o in pairs if o.startswith(option)]:
        del pairs[given]
    for rival, options in (("--axis", ("--axis-angle", "--axis-azimuth")),
                           ("--distance", ("--calibration",))):
        if option in options:
            del pairs[rival]
    pairs[option] = value
    return ["vexlar.log", *(v for pair in pairs.items() for v in pair)]


class CommandLines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-command-line-")
        with open(os.path.join(cls.scratch.name, "vexlar.log"), "wb") as f:
            f.write(log_bytes())

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_a_negative_first_number_is_a_value_after_a_blank(self):
        for tool, option, value, status in NEGATIVE:
            with self.subTest(tool=tool, option=option, value=value):
                args = arguments(tool, option, value)
                spaced = command(tool, args, self.scratch.name)
                self.assertEqual(spaced.returncode, status, spaced.stderr)
                self.assertNotIn("Traceback", spaced.stderr)
                if status:
                    self.assertEqual(len(spaced.stderr.splitlines()), 1, spaced.stderr)
                    continue
                # The same as the value joined with '=', which argparse always took.
                at = args.index(value)
                joined = command(tool, [*args[:at - 1], f"{args[at - 1]}={value}",
                                        *args[at + 1:]], self.scratch.name)
                self.assertEqual(joined.returncode, 0, joined.stderr)
                self.assertEqual(spaced.stdout, joined.stdout)

    def test_the_negative_values_reach_the_description(self):
        done = command("vexlar-experiment", ["vexlar.log", "--distance", "530", "--axis",
                                             "-0.6,-0.8,0", "--oscillation", "-0.25", "--start",
                                             "-10", "-o", "-"], self.scratch.name)
        self.assertEqual(done.returncode, 0, done.stderr)
        goniometer = json.loads(done.stdout)["goniometer"]
        self.assertEqual(goniometer, {"axis": [-0.6, -0.8, 0.0], "start": -10.0,
                                      "oscillation": -0.25})

    def test_usage_errors_give_status_2_and_broken_rules_1(self):
        for tool, extra, status, words in USAGE:
            with self.subTest(tool=tool, extra=extra):
                args = ["vexlar.log", *(v for pair in BASE[tool] for v in pair), *extra]
                done = command(tool, args, self.scratch.name)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertNotIn("Traceback", done.stderr)

    def test_quiet_is_taken_by_every_tool(self):
        # (tool, what standard error holds without -q; with -q or --quiet: nothing)
        for tool, said in (("vexlar-experiment", "vexlar-experiment: wrote"),
                           ("vexlar-xds-inp", "")):
            args = ["vexlar.log", *(v for pair in BASE[tool] for v in pair)]
            self.assertIn(said, command(tool, args, self.scratch.name).stderr)
            for quiet in ("-q", "--quiet"):
                with self.subTest(tool=tool, option=quiet):
                    done = command(tool, [*args, quiet], self.scratch.name)
                    self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_an_endless_log_is_refused_after_a_bounded_read(self):
        # A link to /dev/zero as the log, in the scratch directory: read only as far as
        # the largest log of vexlar's, not until memory runs out.
        os.symlink("/dev/zero", os.path.join(self.scratch.name, "zero.log"))
        self.addCleanup(os.remove, os.path.join(self.scratch.name, "zero.log"))
        for tool in MODULES:
            with self.subTest(tool=tool):
                args = ["zero.log", *(v for pair in BASE[tool] for v in pair)]
                done = command(tool, args, self.scratch.name)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr, f"{tool}: zero.log: more than 256 MiB, more than "
                                 "any log of vexlar's\n")

    def test_help_and_version_exit_0(self):
        try:
            version = metadata.version("vexlar-dxtbx")
        except metadata.PackageNotFoundError:
            self.skipTest("the package's metadata is not on the path")
        for tool in MODULES:
            with self.subTest(tool=tool):
                shown = command(tool, ["--help"], self.scratch.name)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertTrue(shown.stdout.startswith(f"usage: {tool} "), shown.stdout)
                self.assertIn("--version", shown.stdout)
                said = command(tool, ["--version"], self.scratch.name)
                self.assertEqual((said.returncode, said.stdout),
                                 (0, f"{tool} (vexlar) {version}\n"))


if __name__ == "__main__":
    unittest.main()
