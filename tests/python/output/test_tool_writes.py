# SPDX-License-Identifier: BSD-3-Clause
"""What the Python tools do with the files they write: the fault matrix of
vexlar-experiment's description, vexlar-xds-inp's XDS.INP and its --dials-phil
settings. Each row puts one thing at the output name (or one limit on the run) in a
scratch directory, runs the real command and checks the status, the one line of a
refusal, what the names hold and are afterwards, and that no temporary file stays.

Run by CTest with PYTHONPATH holding the package. Special files (FIFOs, sockets, a
device node) are made only in the row's own scratch directory.
"""

from __future__ import annotations

import errno
import json
import os
import resource
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "description"))
from test_experiment import log_bytes  # noqa: E402
from vexlar.description import experiment  # noqa: E402

OLD = b"old\n"
NOBODY = 65534
# A hung write (a FIFO opened for writing) fails its row instead of the whole test.
SECONDS = 60


def experiment_args(out):
    return ["vexlar.log", "--distance", "530", "--axis-angle", "20", "--oscillation", "0.25",
            "-o", out]


def xds_args(out):
    return ["vexlar.log", "--distance", "530", "--axis", "1,0,0", "--oscillation", "0.25",
            "-o", out]


def phil_args(out):
    return ["--experiment", "described.vexlar.json", "-o", "XDS.INP", "--dials-phil", out]


# Each tool's way of writing the name `out`, and what a complete file of it begins with.
TOOLS = {
    "vexlar-experiment": ("vexlar.description.command", experiment_args, b"{\n"),
    "vexlar-xds-inp": ("vexlar.xds.xds_inp", xds_args, b"! XDS.INP"),
    "vexlar-xds-inp --dials-phil": ("vexlar.xds.xds_inp", phil_args, b"# dials.import"),
}


def old_at(*names):
    def prepare(d):
        for name in names:
            path = os.path.join(d, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(OLD)
    return prepare


def fifo(d):
    os.mkfifo(os.path.join(d, "out"))


def unix_socket(d):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(os.path.join(d, "out"))


def link(target, name="out"):
    def prepare(d):
        os.symlink(target, os.path.join(d, name))
    return prepare


def both(*steps):
    def prepare(d):
        for step in steps:
            step(d)
    return prepare


def hard_link(d):
    old_at("other")(d)
    os.link(os.path.join(d, "other"), os.path.join(d, "out"))


def planted_link(owner):
    """A mode-1777 directory with a file of root's and a link to it owned by `owner`:
    another user's link where anyone may place one, as in /tmp."""
    def prepare(d):
        os.chmod(d, 0o1777)
        old_at("victim")(d)
        os.symlink("victim", os.path.join(d, "out"))
        os.lchown(os.path.join(d, "out"), owner, owner)
    return prepare


def planted_folder_link(owner):
    """A mode-1777 directory with a folder of root's and a link to it owned by
    `owner`: another user's link at the folder a file goes into."""
    def prepare(d):
        os.chmod(d, 0o1777)
        os.mkdir(os.path.join(d, "victim"))
        os.symlink("victim", os.path.join(d, "out"))
        os.lchown(os.path.join(d, "out"), owner, owner)
    return prepare


def write_protected(d):
    os.chmod(d, 0o777)
    old_at("out")(d)
    os.chmod(os.path.join(d, "out"), 0o444)
    os.chmod(os.path.join(d, "vexlar.log"), 0o644)


def device(d):
    # The null device's numbers, in the scratch directory: nothing could be harmed.
    os.mknod(os.path.join(d, "out"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))


# (name, prepare, output name, status, reason, {name: kind after}, names that must
#  hold a complete new file, names that must still hold OLD, run settings)
ROWS = [
    ("a new file", None, "out", 0, "", {"out": stat.S_IFREG}, ["out"], [], {}),
    ("a rewrite", old_at("out"), "out", 0, "", {"out": stat.S_IFREG}, ["out"], [], {}),
    ("a file-size limit during a rewrite", old_at("out"), "out", 1, "out: File too large",
     {"out": stat.S_IFREG}, [], ["out"], {"file_size": 64}),
    ("missing folders, made", None, "new/folders/out", 0, "",
     {"new/folders": stat.S_IFDIR, "new/folders/out": stat.S_IFREG}, ["new/folders/out"], [],
     {}),
    ("a file where a folder goes", old_at("file"), "file/out", 1, "file/out: Not a directory",
     {"file": stat.S_IFREG}, [], ["file"], {}),
    ("a dangling link where a folder goes", link("nowhere", "folder"), "folder/out", 1,
     "folder/out: Not a directory", {"folder": stat.S_IFLNK}, [], [], {}),
    ("a directory at the name", lambda d: os.mkdir(os.path.join(d, "out")), "out", 1,
     "out: Is a directory", {"out": stat.S_IFDIR}, [], [], {}),
    ("a FIFO at the name", fifo, "out", 1, "out: not a regular file", {"out": stat.S_IFIFO},
     [], [], {}),
    ("a socket at the name", unix_socket, "out", 1, "out: not a regular file",
     {"out": stat.S_IFSOCK}, [], [], {}),
    ("a link to a FIFO", both(lambda d: os.mkfifo(os.path.join(d, "pipe")), link("pipe")), "out",
     1, "out: not a regular file", {"out": stat.S_IFLNK, "pipe": stat.S_IFIFO}, [], [], {}),
    ("a symlink at the name", both(old_at("elsewhere/t"), link("elsewhere/t")), "out", 0, "",
     {"out": stat.S_IFLNK, "elsewhere/t": stat.S_IFREG}, ["elsewhere/t"], [], {}),
    ("a chain of links", both(old_at("elsewhere/t"), link("elsewhere/t", "middle"),
                              link("middle")), "out", 0, "",
     {"out": stat.S_IFLNK, "middle": stat.S_IFLNK}, ["elsewhere/t"], [], {}),
    ("a dangling symlink", link("made"), "out", 0, "", {"out": stat.S_IFLNK}, ["made"], [], {}),
    ("a symlink loop", link("out"), "out", 1, "out: Too many levels of symbolic links",
     {"out": stat.S_IFLNK}, [], [], {}),
    ("a second hard link", hard_link, "out", 0, "", {"out": stat.S_IFREG}, ["out"], ["other"],
     {}),
]
if os.geteuid() == 0:
    ROWS += [
        ("another user's link in a sticky directory", planted_link(NOBODY), "out", 1,
         "out: Permission denied", {"out": stat.S_IFLNK}, [], ["victim"], {}),
        ("another user's link to a folder in a sticky directory", planted_folder_link(NOBODY),
         "out/new", 1, "out/new: Permission denied", {"out": stat.S_IFLNK}, [], [], {}),
        ("one's own link to a folder in a sticky directory", planted_folder_link(0), "out/new",
         0, "", {"out": stat.S_IFLNK, "victim/new": stat.S_IFREG}, ["victim/new"], [], {}),
        ("one's own link in a sticky directory", planted_link(0), "out", 0, "",
         {"out": stat.S_IFLNK}, ["victim"], [], {}),
        ("a write-protected file, as nobody", write_protected, "out", 1,
         "out: Permission denied", {"out": stat.S_IFREG}, [], ["out"], {"as_nobody": True}),
        ("a device at the name", device, "out", 1, "out: not a regular file",
         {"out": stat.S_IFCHR}, [], [], {}),
    ]


def limits(file_size=None, as_nobody=False):
    """The preexec_fn of a row's run: a file-size limit with SIGXFSZ ignored, so that
    the write fails instead of killing the run; or the run as nobody."""
    def apply():
        if file_size is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
        if as_nobody:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
    return apply


def leftovers(d):
    """Names under `d` that begin with '.': temporary files left behind."""
    return [os.path.join(root, n) for root, dirs, files in os.walk(d) for n in dirs + files
            if n.startswith(".")]


class ToolWrites(unittest.TestCase):
    def scratch(self):
        """A scratch directory holding a log and a description of a 12-file run."""
        d = tempfile.mkdtemp(prefix="vexlar-tool-writes-")
        self.addCleanup(subprocess.run, ["rm", "-rf", d])
        with open(os.path.join(d, "vexlar.log"), "wb") as f:
            f.write(log_bytes())
        described = experiment.build(experiment.read_log(log_bytes()), oscillation=0.25,
                                     axis_angle=20, distance=530)
        with open(os.path.join(d, "described.vexlar.json"), "w") as f:
            f.write(experiment.dumps(described))
        return d

    def test_every_row_of_the_matrix_for_every_tool(self):
        for tool, (module, args, begins) in TOOLS.items():
            for name, prepare, out, status, reason, kinds, written, untouched, run in ROWS:
                with self.subTest(tool=tool, row=name):
                    d = self.scratch()
                    if prepare:
                        prepare(d)
                    done = subprocess.run([sys.executable, "-m", module, *args(out)], cwd=d,
                                          capture_output=True, timeout=SECONDS,
                                          preexec_fn=limits(**run))
                    err = done.stderr.decode("utf-8", "replace")
                    self.assertEqual(done.returncode, status, err)
                    self.assertNotIn("Traceback", err)
                    if status:
                        prog = tool.split()[0]
                        self.assertEqual(err.splitlines(), [f"{prog}: {reason}"])
                    for path, kind in kinds.items():
                        self.assertEqual(stat.S_IFMT(os.lstat(os.path.join(d, path)).st_mode),
                                         kind, path)
                    for path in written:
                        with open(os.path.join(d, path), "rb") as f:
                            self.assertTrue(f.read().startswith(begins), path)
                    for path in untouched:
                        with open(os.path.join(d, path), "rb") as f:
                            self.assertEqual(f.read(), OLD, path)
                    self.assertEqual(leftovers(d), [])

    def test_the_default_place_of_a_description_is_not_made(self):
        """Without -o the description goes beside the CBF files, where the log names
        them: a folder missing there is refused, not made (the log is read from
        another directory than vexlar ran in)."""
        d = self.scratch()
        done = subprocess.run([sys.executable, "-m", "vexlar.description.command",
                               *experiment_args("-")[:-2]], cwd=d, capture_output=True,
                              timeout=SECONDS)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertTrue(done.stderr.endswith(b": No such file or directory\n"), done.stderr)
        self.assertFalse(os.path.exists(os.path.join(d, "cbf")))

    def test_a_refused_xds_inp_leaves_no_dials_phil(self):
        """vexlar-xds-inp writes two files: an -o it must refuse (a FIFO, a directory)
        is refused before the --dials-phil file is written, so nothing is half done."""
        for name, prepare in (("a FIFO", fifo), ("a directory",
                                                  lambda d: os.mkdir(os.path.join(d, "out")))):
            with self.subTest(name):
                d = self.scratch()
                prepare(d)
                done = subprocess.run([sys.executable, "-m", "vexlar.xds.xds_inp",
                                       "--experiment", "described.vexlar.json", "-o", "out",
                                       "--dials-phil", "p.phil"], cwd=d, capture_output=True,
                                      timeout=SECONDS)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(d, "p.phil")))
                self.assertEqual(leftovers(d), [])

    def test_a_full_disk_keeps_the_old_file(self):
        """A rewrite on a full file system (a small tmpfs, filled) is refused with the
        reason; the old file stays and no temporary file."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        for tool, (module, args, _) in TOOLS.items():
            with self.subTest(tool=tool):
                d = self.scratch()
                full = os.path.join(d, "full")
                os.mkdir(full)
                mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs",
                                          full], capture_output=True)
                if mounted.returncode != 0:
                    self.skipTest("cannot mount a tmpfs here: " + mounted.stderr.decode())
                self.addCleanup(subprocess.run, ["umount", full])
                old_at("full/out")(d)
                fd = os.open(os.path.join(full, "filler"), os.O_WRONLY | os.O_CREAT)
                try:
                    while True:
                        os.write(fd, bytes(4096))
                except OSError as error:
                    self.assertEqual(error.strerror, os.strerror(errno.ENOSPC))
                finally:
                    os.close(fd)
                done = subprocess.run([sys.executable, "-m", module, *args("full/out")], cwd=d,
                                      capture_output=True, timeout=SECONDS)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.decode().splitlines(),
                                 [f"{tool.split()[0]}: full/out: No space left on device"])
                with open(os.path.join(full, "out"), "rb") as f:
                    self.assertEqual(f.read(), OLD)
                self.assertEqual(leftovers(d), [])

    def test_a_signal_while_writing_takes_effect_once_the_file_is_in_place(self):
        """An ending signal sent while the file is being written (from inside the
        write, so that it surely falls there) is held: the file is complete under its
        name, no temporary file stays, and then the signal ends the process."""
        d = self.scratch()
        code = ("import os, signal\n"
                "from vexlar.output import pending_file\n"
                "sync = os.fsync\n"
                "def fsync(fd):\n"
                "    os.kill(os.getpid(), signal.{})\n"
                "    sync(fd)\n"
                "os.fsync = fsync\n"
                "pending_file.write_file('out', b'complete\\n')\n"
                "print('the signal was lost')\n")
        for name in ("SIGTERM", "SIGHUP", "SIGXCPU"):
            with self.subTest(name):
                done = subprocess.run([sys.executable, "-c", code.format(name)], cwd=d,
                                      capture_output=True, timeout=SECONDS)
                self.assertEqual(done.returncode, -getattr(signal, name), done.stderr)
                self.assertEqual(done.stdout, b"")
                with open(os.path.join(d, "out"), "rb") as f:
                    self.assertEqual(f.read(), b"complete\n")
                self.assertEqual(leftovers(d), [])
                os.remove(os.path.join(d, "out"))

    def test_a_new_file_has_the_permissions_of_a_plain_open(self):
        d = self.scratch()
        for mask, mode in ((0o022, 0o644), (0o077, 0o600), (0o002, 0o664)):
            with self.subTest(umask=oct(mask)):
                old = os.umask(mask)
                try:
                    subprocess.run([sys.executable, "-m", "vexlar.description.command",
                                    *experiment_args(f"out{mask}")], cwd=d, check=True,
                                   capture_output=True)
                finally:
                    os.umask(old)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, f"out{mask}")).st_mode),
                                 mode)

    def test_a_rewrite_through_a_link_keeps_the_link_and_writes_the_target(self):
        """The description written through a link to another directory is the same
        text as written to a plain name, and reads back as JSON."""
        d = self.scratch()
        os.makedirs(os.path.join(d, "elsewhere"))
        os.symlink(os.path.join(d, "elsewhere", "target.json"), os.path.join(d, "out"))
        for out in ("out", "plain"):
            subprocess.run([sys.executable, "-m", "vexlar.description.command",
                            *experiment_args(out)], cwd=d, check=True, capture_output=True)
        with open(os.path.join(d, "elsewhere", "target.json"), "rb") as a, \
                open(os.path.join(d, "plain"), "rb") as b:
            through = a.read()
            self.assertEqual(through, b.read())
        self.assertEqual(json.loads(through)["format"], "vexlar-experiment")
        self.assertTrue(os.path.islink(os.path.join(d, "out")))


if __name__ == "__main__":
    unittest.main()
