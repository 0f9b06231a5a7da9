# SPDX-License-Identifier: BSD-3-Clause
"""When vexlar's C++ writers make their files durable, read from the system calls
they make (strace -y, which names each descriptor's file):

- vexlar-nxmx, one file a run, as the Python side's writer: the temporary file's data
  is synced (fsync) before it is renamed to its final name, after its last write, and
  its directory is synced after the rename;
- vexlar (CBF files of a series, of the background step, of -f): each file's disk
  writes are started (sync_file_range) before its rename, and after the last rename
  and the last write to an output file the run syncs the output's file system
  (syncfs) before it exits: the file systems' data and directories reach the disk
  once a run, at its end (docs/reliability.md).

Run by CTest with VEXLAR, VEXLAR_NXMX and VEXLAR_MAKE_SERIES naming the built
programs; strace is installed by scripts/install-deps.sh.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import tempfile
import unittest

VEXLAR = os.environ["VEXLAR"]
NXMX = os.environ["VEXLAR_NXMX"]
MAKE_SERIES = os.environ["VEXLAR_MAKE_SERIES"]

CALLS = "write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,syncfs,sync_file_range,"\
        "rename,renameat,renameat2,exit_group"
# One traced call: its name, its first argument's descriptor path (-y), the rest.
CALL = re.compile(r"^(?P<name>\w+)\((?:\d+<(?P<path>[^>]*)>)?(?P<rest>.*)$")
RENAME = re.compile(r'^, "(?P<old>[^"]+)", \d+<(?P<dir>[^>]*)>, "(?P<new>[^"]+)"')


def traced(args, cwd):
    """The calls of `args` run under strace, in order: (name, path, rest, result)."""
    log = os.path.join(cwd, "trace.txt")
    done = subprocess.run(["strace", "-f", "-qq", "-y", "-e", f"trace={CALLS}", "-o", log, *args],
                          cwd=cwd, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    calls = []
    unfinished = {}  # a call another thread's call interrupted in the log, by thread
    with open(log) as f:
        for line in f:
            pid, line = line.rstrip("\n").split(None, 1)  # strace pads the pid
            if line.endswith(" <unfinished ...>"):
                unfinished[pid] = line[:-len(" <unfinished ...>")]
                continue
            resumed = re.match(r"^<\.\.\. \w+ resumed>", line)
            if resumed:
                line = unfinished.pop(pid, "") + line[resumed.end():]
            match = CALL.match(line)
            if not match:
                continue
            result = line.rsplit("= ", 1)[1] if "= " in line else "?"
            calls.append((match["name"], match["path"], match["rest"], result))
    os.remove(log)
    return calls


def renames(calls, directory):
    """The renames into `directory`: (index in calls, temporary path, final path)."""
    found = []
    for i, (name, path, rest, result) in enumerate(calls):
        match = RENAME.match(rest) if name in ("renameat", "renameat2") else None
        if match and match["dir"] == directory:
            found.append((i, os.path.join(path, match["old"]), os.path.join(directory,
                                                                            match["new"])))
            assert result == "0", (name, rest, result)
    return found


class DurableWrites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-durable-")
        cls.dir = os.path.realpath(cls.scratch.name)
        cls.raw = os.path.join(cls.dir, "raw")
        subprocess.run([MAKE_SERIES, "-q", cls.raw, "1", "6"], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_vexlar_nxmx_syncs_its_file_before_the_rename_and_the_directory_after(self):
        out = os.path.join(self.dir, "nxmx")
        os.makedirs(out)
        description = os.path.join(out, "s.vexlar.json")
        with open(description, "w") as f:
            json.dump({"format": "vexlar-experiment", "version": 1,
                       "frames": {"template": "s_#.cbf", "first": 1, "last": 6, "raw_first": 1,
                                  "raw_last": 6, "sum": 1, "divisor": 3},
                       "beam": {"wavelength": 0.02508},
                       "detector": {"distance": 530.0, "beam_centre": [240.3, 272.8]},
                       "goniometer": {"axis": [1, 0, 0], "oscillation": 0.25}}, f)
        calls = traced([NXMX, "-q", "-e", description, "-d", self.raw, "-o", "s.nxs"], out)
        ((at, temporary, final),) = renames(calls, out)
        self.assertEqual(final, os.path.join(out, "s.nxs"))
        synced = [i for i, (name, path, _, result) in enumerate(calls)
                  if name == "fsync" and path == temporary and result == "0"]
        writes = [i for i, (name, path, _, _) in enumerate(calls)
                  if name.startswith(("write", "pwrite")) and path == temporary]
        self.assertTrue(writes, "no write to the file was traced")
        self.assertTrue(synced and max(writes) < synced[-1] < at, (writes, synced, at))
        self.assertIn(("fsync", out, "0"), [(n, p, res) for n, p, _, res in calls[at + 1:]])

    def test_vexlar_starts_every_file_before_its_rename_and_syncs_them_all_at_the_end(self):
        for name, args in [("series", ["-d", self.raw + "/", "-c", "1:6", "-o", "out/s", "-b", "2"]),
                           ("single", ["-f", os.path.join(self.raw, "frame_value_3.bin"), "-o",
                                       "out/one.cbf"])]:
            with self.subTest(name):
                out = os.path.join(self.dir, name)
                os.makedirs(os.path.join(out, "out"))
                calls = traced([VEXLAR, *args], out)
                output = os.path.join(out, "out")
                renamed = renames(calls, output)
                self.assertEqual(len(renamed), {"series": 11, "single": 1}[name])
                self.assertEqual(sorted(final for _, _, final in renamed),
                                 sorted(os.path.join(output, n) for n in os.listdir(output)))
                for at, temporary, final in renamed:
                    started = [i for i, (call, path, rest, _) in enumerate(calls[:at])
                               if call == "sync_file_range" and path == temporary
                               and "SYNC_FILE_RANGE_WRITE" in rest]
                    self.assertTrue(started, final)
                syncs = [i for i, (call, path, _, result) in enumerate(calls)
                         if call == "syncfs" and result == "0"
                         and os.path.dirname(path) == output]
                last_write = max(i for i, (call, path, _, _) in enumerate(calls)
                                 if call.startswith(("write", "pwrite"))
                                 and os.path.dirname(path or "") == output)
                self.assertEqual(len(syncs), 1, syncs)
                self.assertLess(max(renamed)[0], syncs[0])
                self.assertLess(last_write, syncs[0])
                self.assertEqual(calls[-1][0], "exit_group")


if __name__ == "__main__":
    unittest.main()
