# SPDX-License-Identifier: BSD-3-Clause
"""Ctrl-C at every moment of a Python command's start-up and work: SIGINT sent to
vexlar-look, vexlar-experiment and vexlar-xds-inp, run as the command scripts and as
`python3 -m`, at steps of 10 ms from the moment the command's first line runs, ends
each with status 130 and nothing on standard error; a run the signal came too late
for ends with 0. What comes before the first line is CPython's own, where no command
can act: the interpreter's start-up and, for `-m`, its compiling of the module (a
few milliseconds; less where byte code is cached), measured here and waited out; a
run whose traceback shows the signal came before the command's interrupt.install()
all the same (a machine busy with other tests) is tried again a little later.

Run by CTest with VEXLAR, VEXLAR_MAKE_SERIES and PYTHONPATH holding the package.
"""

from __future__ import annotations

import importlib.util
import os
import re
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, os.pardir, os.pardir, os.pardir, "python")
sys.path.insert(0, os.path.join(HERE, os.pardir, "description"))
from test_experiment import truth_options  # noqa: E402
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
from scratch_runs import crystal_run  # noqa: E402

FRAMES = 12
# Moments after the interpreter's start-up, seconds: through the imports of NumPy,
# matplotlib and h5py and into the work.
DELAYS = [0.01 * k for k in range(16)]
# Tries of one moment whose signal came before the command's first line.
RETRIES = 20


def start_up_seconds(module: str | None = None) -> float:
    """How long the interpreter takes to reach a command's first line, at most: the
    longest of a few runs of a module that does nothing (`python3 -m`, through
    vexlar's packages), and for `module` twice the time its source takes to compile,
    with a margin."""
    times = []
    for _ in range(5):
        began = time.monotonic()
        subprocess.run([sys.executable, "-m", "vexlar.cli.interrupt"], check=True)
        times.append(time.monotonic() - began)
    compiling = 0.0
    if module is not None:
        spec = importlib.util.find_spec(module)
        with open(spec.origin, "rb") as f:
            source = f.read()
        began = time.monotonic()
        compile(source, spec.origin, "exec", dont_inherit=True)
        compiling = time.monotonic() - began
    # Half as much again and 5 ms: a machine busy with other tests starts slower.
    return 1.5 * (max(times) + 2 * compiling) + 0.005


FRAME = re.compile(rb'File "([^"]+)", line (\d+)')


def install_line(path: str) -> int:
    """The line of the first `interrupt.install()` in the file at `path`, or 0 when it
    has none (the package's __init__ files, interrupt.py itself)."""
    try:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if "interrupt.install()" in line and not line.lstrip().startswith("#"):
                    return number
    except OSError:
        pass
    return 0


def too_early(err: bytes) -> bool:
    """Whether a traceback in `err` comes from a signal that arrived before the command
    could act: CPython's start-up (site), or only frames of vexlar's files at or
    before their interrupt.install(). Once it has run no traceback can be printed, so
    any other traceback is a fault."""
    if b"init_import_site" in err:
        return True
    if b"Traceback" not in err:
        return False
    for path, line in FRAME.findall(err):
        path = path.decode()
        if os.sep + "vexlar" not in path:
            continue  # CPython's own frames (importlib, runpy, the standard library)
        installed = install_line(path)
        if installed and int(line) > installed:
            return False
    return True


class Interrupt(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch, truth = crystal_run("vexlar-interrupt-", FRAMES)
        cls.dir = cls.scratch.name
        cls.described = truth_options(truth)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def commands(self):
        """(name, script, module, arguments) of each command, on the scratch run."""
        return [
            ("vexlar-look", "vexlar-look", "vexlar.look.command",
             ["cbf/xtal.vexlar.json", "-o", "look"]),
            ("vexlar-experiment", "vexlar-experiment", "vexlar.description.command",
             ["vexlar.log", *self.described]),
            ("vexlar-xds-inp", "vexlar-xds-inp", "vexlar.xds.xds_inp",
             ["--experiment", "cbf/xtal.vexlar.json", "-o", "xds/XDS.INP"]),
        ]

    def test_sigint_at_each_moment_gives_130_and_no_traceback(self):
        # The description that vexlar-look and vexlar-xds-inp read.
        subprocess.run([sys.executable, "-m", "vexlar.description.command", "vexlar.log",
                        *self.described], cwd=self.dir, check=True, capture_output=True)
        for name, script, module, args in self.commands():
            for way, argv in (("script", [sys.executable, os.path.join(SCRIPTS, script)]),
                              ("-m", [sys.executable, "-m", module])):
                floor = start_up_seconds(module if way == "-m" else None)
                interrupted = 0
                for delay in DELAYS:
                    with self.subTest(command=name, way=way, delay=delay):
                        # A machine busy with other tests may start the interpreter
                        # later than measured: a signal that came before the command
                        # could act is sent again, later.
                        later = 0.0
                        for _ in range(RETRIES):
                            run = subprocess.Popen([*argv, *args], cwd=self.dir,
                                                   stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.PIPE)
                            time.sleep(floor + delay + later)
                            run.send_signal(signal.SIGINT)
                            _, err = run.communicate(timeout=120)
                            if not too_early(err):
                                break
                            later += 0.005
                        self.assertIn(run.returncode, (0, 130), err)
                        self.assertNotIn(b"Traceback", err)
                        self.assertNotIn(b"KeyboardInterrupt", err)
                        if run.returncode == 130:
                            interrupted += 1
                            self.assertEqual(err, b"")
                # The signal came in time for some moment: the test saw the start-up
                # (on a busy machine a short command may give only one or two).
                self.assertGreaterEqual(interrupted, 1, (name, way))


if __name__ == "__main__":
    unittest.main()
