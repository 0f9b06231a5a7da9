# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-session's command line, with GNU habits as the other new programs: --help
and --version exit 0, usage errors (no command, stray operands, unknown options, a
missing required option) give status 2, a value whose first number is negative is a
value after a blank, and a refusal is one line with status 1, never a traceback.

Run by CTest with PYTHONPATH holding the package and its metadata.
"""

from __future__ import annotations

import fcntl
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest
from importlib import metadata

PROFILE = ["--voltage", "200", "--distance", "530", "--axis-angle", "20", "--oscillation", "1"]


def session(*args, cwd):
    return subprocess.run([sys.executable, "-m", "vexlar.session.command", *args], cwd=cwd,
                          capture_output=True, text=True)


# (arguments, status, words in standard error)
USAGE = [
    ([], 2, "the following arguments are required: COMMAND"),
    (["merge"], 2, "invalid choice: 'merge'"),
    (["profile", *PROFILE], 2, "the following arguments are required: -o/--output"),
    (["profile", *PROFILE, "-o", "p.json", "stray"], 2, "unrecognized arguments: stray"),
    (["profile", *PROFILE, "-o", "p.json", "--bogus"], 2, "unrecognized arguments: --bogus"),
    (["profile", *PROFILE, "--axis", "1,0,0", "-o", "p.json"], 2, "not allowed with argument"),
    (["profile", *PROFILE, "--camera-length", "1200", "-o", "p.json"], 2,
     "NOMINAL=DISTANCE wanted"),
    (["run", "S", "-o", "OUT"], 2, "the following arguments are required: --profile"),
    (["run", "S", "T", "--profile", "p.json", "-o", "OUT"], 2, "unrecognized arguments: T"),
    (["run", "S", "--profile", "p.json", "-o", "OUT", "--jobs", "two"], 2,
     "'two' is not a whole number"),
    (["profile", *PROFILE, "--sum", "1.5", "-o", "p.json"], 2, "'1.5' is not a whole number"),
]

# (arguments, the line on standard error after "vexlar-session: ")
REFUSALS = [
    (["profile", "--voltage", "200", "--axis-angle", "20", "--oscillation", "1", "-o", "p.json"],
     "give --distance, --calibration or --camera-length NOMINAL=DISTANCE"),
    (["profile", *PROFILE[:-2], "-o", "p.json"], "give --oscillation"),
    (["profile", *PROFILE, "--sum", "0", "-o", "p.json"], "--sum: 0 is not a whole number in 1..65535"),
    (["profile", *PROFILE, "--distance", "nan", "-o", "p.json"],
     "--distance: nan is not a finite number"),
    (["run", "absent", "--profile", "p.json", "-o", "OUT"], "absent: not a folder"),
    (["run", "S", "--profile", "absent.json", "-o", "OUT"],
     "absent.json: cannot be opened (No such file or directory)"),
    (["run", "S", "--profile", "broken.json", "-o", "OUT"],
     'broken.json: format: expected "vexlar-profile"'),
    (["run", "S", "--profile", "p.json", "-o", "OUT", "--jobs", "0"],
     "--jobs: 0 is not a whole number in 1..100000"),
    (["run", "S", "--profile", "p.json", "-o", "OUT", "--jobs", "4096", "--nproc", "4"],
     "4096 jobs of 4 processors need 16384 processors; this machine gives"),
    (["run", "S", "--profile", "p.json", "-o", "OUT", "--partition", "short"],
     "--partition, --account, --time and --sbatch-option go with --slurm"),
    (["run", "S", "--profile", "p.json", "-o", "p.json"], "p.json: Not a directory"),
]


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-session-cli-")
        cls.dir = cls.scratch.name
        os.makedirs(os.path.join(cls.dir, "S"))
        made = session("profile", *PROFILE, "-o", "p.json", cwd=cls.dir)
        assert made.returncode == 0, made.stderr
        with open(os.path.join(cls.dir, "broken.json"), "w") as f:
            json.dump({"format": "vexlar-experiment"}, f)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_help_and_version_exit_0(self):
        try:
            version = metadata.version("vexlar-dxtbx")
        except metadata.PackageNotFoundError:
            self.skipTest("the package's metadata is not on the path")
        for words in ([], ["profile"], ["run"]):
            with self.subTest(command=words):
                shown = session(*words, "--help", cwd=self.dir)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertTrue(shown.stdout.startswith(f"usage: {' '.join(['vexlar-session', *words])} "),
                                shown.stdout)
        said = session("--version", cwd=self.dir)
        self.assertEqual((said.returncode, said.stdout), (0, f"vexlar-session (vexlar) {version}\n"))

    def test_usage_errors_give_status_2(self):
        for args, status, words in USAGE:
            with self.subTest(args=args):
                done = session(*args, cwd=self.dir)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertNotIn("Traceback", done.stderr)

    def test_refusals_are_one_line_and_status_1(self):
        for args, words in REFUSALS:
            with self.subTest(args=args):
                done = session(*args, cwd=self.dir)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith(f"vexlar-session: {words}"), done.stderr)

    def test_a_negative_first_number_is_a_value_after_a_blank(self):
        done = session("profile", "--voltage", "200", "--distance", "530", "--axis",
                       "-0.9,0.4,0", "--oscillation", "-0.5", "--start", "-10",
                       "--beam-centre", "-3.5,270", "-o", "-", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        written = json.loads(done.stdout)
        self.assertEqual(written["goniometer"], {"axis": [-0.9, 0.4, 0.0], "oscillation": -0.5,
                                                 "start": -10.0})
        self.assertEqual(written["detector"]["beam_centre"], [-3.5, 270.0])

    def test_a_camera_length_table_is_written_as_given(self):
        done = session("profile", "--voltage", "300", "--camera-length", "1200=530.5",
                       "--camera-length", "1500=662", "--axis-angle", "20", "--oscillation", "1",
                       "-o", "-", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout)["detector"]["camera_lengths"],
                         [{"nominal": 1200.0, "distance": 530.5},
                          {"nominal": 1500.0, "distance": 662.0}])

    @unittest.skipUnless(importlib.util.find_spec("vexlar.session.executors.slurm"),
                         "the Slurm executor is not in this tree")
    def test_an_sbatch_option_may_look_like_an_option(self):
        # An empty session: nothing is submitted, so no Slurm is needed.
        done = session("run", "S", "--profile", "p.json", "-o", "OUT-slurm", "--slurm",
                       "--sbatch-option", "--qos=short", "--sbatch-option", "-N1", cwd=self.dir)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("no merged data: no run was processed", done.stderr)

    def test_a_folder_another_session_works_on_is_refused(self):
        out = os.path.join(self.dir, "busy")
        os.makedirs(out)
        fd = os.open(os.path.join(out, ".session.lock"), os.O_RDWR | os.O_CREAT)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        done = session("run", "S", "--profile", "p.json", "-o", "busy", cwd=self.dir)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr, "vexlar-session: busy: another vexlar-session is working "
                                      "on this folder\n")


if __name__ == "__main__":
    unittest.main()
