# SPDX-License-Identifier: BSD-3-Clause
"""Progress on a terminal: each long command run under a pseudo-terminal (util-linux's
`script`) shows its progress line on standard error and clears it at the end; the same
command with standard error not a terminal, with VEXLAR_NO_PROGRESS set or with
--quiet shows none; and vexlar's standard output and exit status are the same bytes
in every case, as they are without a terminal at all.

Run by CTest with VEXLAR, VEXLAR_NXMX and VEXLAR_MAKE_SERIES naming the built
programs. Everything is written in a scratch directory.
"""

from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

VEXLAR = os.environ["VEXLAR"]
NXMX = os.environ["VEXLAR_NXMX"]
MAKE_SERIES = os.environ["VEXLAR_MAKE_SERIES"]

FRAMES = 30

DESCRIPTION = {
    "format": "vexlar-experiment",
    "version": 1,
    "frames": {"template": "s_##.cbf", "first": 1, "last": FRAMES, "missing": [],
               "raw_first": 1, "raw_last": FRAMES, "sum": 1, "divisor": 3,
               "readout": [512, 512]},
    "beam": {"wavelength": 0.02508, "voltage_kv": 200.0, "probe": "electron"},
    "detector": {"distance": 530.0, "beam_centre": [240.3, 272.8], "pixel_size": 0.055,
                 "saturation": 11810, "untrusted": []},
    "goniometer": {"axis": [0.939693, 0.342020, 0.0], "start": 10.0, "oscillation": 0.25},
    "exposure": 0.1,
}

# "LABEL DONE/TOTAL (PERCENT%)", as src/progress/progress.h draws it.
PROGRESS = re.compile(r"(frames|background step) \d+/\d+ \(\d+%\)")


def commands(scratch: str) -> dict[str, tuple[list[str], set[str], bool]]:
    """Each long command: its arguments (outputs relative to the working directory),
    the progress labels it shows, and whether it takes --quiet."""
    raw = os.path.join(scratch, "raw") + "/"
    description = os.path.join(scratch, "s.vexlar.json")
    return {
        "series": ([VEXLAR, "-d", raw, "-c", f"1:{FRAMES}", "-o", "s", "-v"], {"frames"}, False),
        # A frame cut short and two past the end of the series: an "*** Error" line
        # on standard output in the middle of the run, and missing files.
        "series with missing frames": (
            [VEXLAR, "-d", os.path.join(scratch, "broken") + "/", "-c", f"1:{FRAMES + 2}",
             "-o", "s", "-v"], {"frames"}, False),
        "background": ([VEXLAR, "-d", raw, "-c", f"1:{FRAMES}", "-o", "s", "-b", "3"],
                       {"frames", "background step"}, False),
        "nxmx": ([NXMX, "-e", description, "-d", raw, "-o", "s.nxs", "-v"], {"frames"}, True),
        "make-series": ([MAKE_SERIES, ".", "1", str(FRAMES)], {"frames"}, True),
    }


class Run:
    """One run of a command in a fresh directory: its status, standard output and
    what reached the terminal (or standard error when that was redirected)."""

    def __init__(self, scratch: str, name: str, args: list[str], terminal: bool,
                 redirect_stderr: bool = False, no_progress: str | None = None):
        self.dir = tempfile.mkdtemp(prefix=name.replace(" ", "-") + "-", dir=scratch)
        env = {k: v for k, v in os.environ.items() if k != "VEXLAR_NO_PROGRESS"}
        env["SHELL"] = "/bin/sh"
        if no_progress is not None:
            env["VEXLAR_NO_PROGRESS"] = no_progress
        if terminal:
            inner = shlex.join(args) + " >stdout.bin" + (" 2>stderr.bin" if redirect_stderr else "")
            done = subprocess.run(["script", "-qec", inner, "terminal.log"], cwd=self.dir, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            self.status = done.returncode
            self.terminal = self._between_banners(self._read("terminal.log"))
            self.stdout = self._read("stdout.bin")
            self.stderr = self._read("stderr.bin") if redirect_stderr else b""
        else:
            done = subprocess.run(args, cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=120)
            self.status = done.returncode
            self.terminal = b""
            self.stdout = done.stdout
            self.stderr = done.stderr

    def _read(self, name: str) -> bytes:
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    @staticmethod
    def _between_banners(log: bytes) -> bytes:
        # script writes a "Script started" line first and a "Script done" line last.
        body = log.split(b"\n", 1)[1]
        return body[: body.rfind(b"Script done")]

    def progress_labels(self) -> set[str]:
        seen = self.terminal.decode(errors="replace") + self.stderr.decode(errors="replace")
        return {m.group(1) for m in PROGRESS.finditer(seen)}


class ProgressOnTerminal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch_dir = tempfile.TemporaryDirectory(prefix="vexlar-progress-")
        cls.scratch = cls.scratch_dir.name
        raw = os.path.join(cls.scratch, "raw")
        os.makedirs(raw)
        subprocess.run([MAKE_SERIES, raw, "1", str(FRAMES)], check=True, capture_output=True)
        broken = os.path.join(cls.scratch, "broken")
        shutil.copytree(raw, broken)
        os.truncate(os.path.join(broken, "frame_value_5.bin"), 15 + 1000)
        with open(os.path.join(cls.scratch, "s.vexlar.json"), "w") as f:
            json.dump(DESCRIPTION, f)
        cls.commands = commands(cls.scratch)
        cls.plain = {name: Run(cls.scratch, name, args, terminal=False)
                     for name, (args, _, _) in cls.commands.items()}

    @classmethod
    def tearDownClass(cls):
        cls.scratch_dir.cleanup()

    def test_shown_on_a_terminal_and_cleared(self):
        for name, (args, labels, _) in self.commands.items():
            with self.subTest(command=name):
                run = Run(self.scratch, name, args, terminal=True)
                self.assertEqual(run.status, 0)
                self.assertEqual(run.progress_labels(), labels)
                # After the last progress line only the blanks that clear it.
                last = list(PROGRESS.finditer(run.terminal.decode()))[-1]
                rest = run.terminal.decode()[last.end():]
                self.assertRegex(rest, r"^[^\r\n]*\r[ ]*\r[\r\n]*$")
                self.assertEqual(run.stdout, self.plain[name].stdout)
                self.assertNotIn(b"\r", run.stdout)

    def test_none_when_standard_error_is_not_a_terminal(self):
        for name, (args, _, _) in self.commands.items():
            with self.subTest(command=name):
                plain = self.plain[name]
                self.assertEqual(plain.status, 0)
                if "missing" in name:
                    self.assertIn(b"*** Error", plain.stdout)
                    self.assertTrue(plain.stdout.endswith(b"numbers: \n5 5-5\n31-32\n"))
                self.assertEqual(plain.progress_labels(), set())
                redirected = Run(self.scratch, name, args, terminal=True, redirect_stderr=True)
                self.assertEqual(redirected.status, 0)
                self.assertEqual(redirected.progress_labels(), set())
                self.assertEqual(redirected.stderr, plain.stderr)
                self.assertEqual(redirected.stdout, plain.stdout)

    def test_environment_variable_turns_it_off(self):
        # Set and neither empty nor "0": off.
        cases = [("1", False), ("yes", False), ("0", True), ("", True)]
        for name, (args, labels, _) in self.commands.items():
            for value, shown in cases:
                with self.subTest(command=name, VEXLAR_NO_PROGRESS=value):
                    run = Run(self.scratch, name, args, terminal=True, no_progress=value)
                    self.assertEqual(run.status, 0)
                    self.assertEqual(run.progress_labels(), labels if shown else set())
                    self.assertEqual(run.stdout, self.plain[name].stdout)

    def test_quiet_turns_it_off(self):
        for name, (args, _, takes_quiet) in self.commands.items():
            if not takes_quiet:
                continue
            with self.subTest(command=name):
                run = Run(self.scratch, name, [args[0], "--quiet", *args[1:]], terminal=True)
                self.assertEqual(run.status, 0)
                self.assertEqual(run.progress_labels(), set())
                self.assertEqual(run.terminal.strip(), b"")
                self.assertEqual(run.stdout, self.plain[name].stdout)

    def test_vexlar_refuses_quiet(self):
        # vexlar's command line stays as it was: --quiet is no option of it.
        args = self.commands["series"][0]
        with_quiet = Run(self.scratch, "vexlar-quiet", [args[0], "--quiet", *args[1:]],
                         terminal=False)
        self.assertNotEqual(with_quiet.status, 0)


if __name__ == "__main__":
    unittest.main()
