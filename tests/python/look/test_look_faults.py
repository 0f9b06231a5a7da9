# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-look where its output or its set-up is at fault: another user's link at its
output folder, pictures that cannot all be written, a run that fails in a folder it
made, a run name with '$' in it, a Python without matplotlib. Each on the faulty
series of test_look, in its scratch folder.

Run by CTest with VEXLAR, VEXLAR_MAKE_SERIES and PYTHONPATH as test_look.
"""

from __future__ import annotations

import copy
import json
import os
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_look import REMOVED, Series, look  # noqa: E402

NOBODY = 65534


class Faults(Series):
    def folder(self, name):
        path = os.path.join(self.dir, name)
        os.makedirs(path)
        return path

    @unittest.skipUnless(os.geteuid() == 0, "a link of another user's needs root to make")
    def test_another_users_link_at_the_output_folder_is_refused(self):
        # (owner of the link "look" to root's folder "victim" in a sticky directory,
        #  status, what "victim" holds afterwards)
        for owner, status, held in ((NOBODY, 1, []), (0, 0, ["frames.png", "run.png"])):
            with self.subTest(owner=owner):
                shared = self.folder(f"shared-{owner}")
                os.chmod(shared, 0o1777)
                os.mkdir(os.path.join(shared, "victim"))
                os.symlink("victim", os.path.join(shared, "look"))
                os.lchown(os.path.join(shared, "look"), owner, owner)
                for out in ("look", "look/deeper"):
                    done = look(self.description_path, "-o", os.path.join(shared, out),
                                "--frame", "2", "-q")
                    self.assertEqual(done.returncode, status, done.stderr)
                    if status:
                        self.assertEqual(done.stderr, f"vexlar-look: {os.path.join(shared, out)}"
                                                      ": Permission denied\n")
                self.assertEqual(sorted(os.listdir(os.path.join(shared, "victim"))),
                                 sorted(held + (["deeper"] if held else [])))

    def test_the_pictures_are_written_as_one_set_or_not_at_all(self):
        # (case, older files that must stay as they were, what stands at another name)
        for name, olds, place in (("a FIFO", ["run.png"], lambda p: os.mkfifo(p("frames.png"))),
                                  ("a folder", ["run.png", "frames.png"],
                                   lambda p: os.mkdir(p("frames.json")))):
            with self.subTest(name):
                out = self.folder("set-" + name.replace(" ", "-"))
                for old in olds:
                    with open(os.path.join(out, old), "w") as f:
                        f.write("old")
                place(lambda n: os.path.join(out, n))
                done = look(self.description_path, "-o", out, "--json", "--frame", "2",
                            timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                for old in olds:
                    with open(os.path.join(out, old)) as f:
                        self.assertEqual(f.read(), "old", old)
                self.assertEqual([n for n in os.listdir(out) if n.startswith(".")], [])

    def test_a_failed_run_leaves_no_folder_it_made(self):
        out = os.path.join(self.dir, "made", "for", "look")
        done = look(self.description_path, "-o", out, "--frame", str(REMOVED))
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("none of the frames chosen has data", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "made")))

    def test_a_name_with_dollar_signs_is_drawn_as_text(self):
        """Roots that matplotlib's math parser refuses (a$\\frac$b) or draws in italics
        (p$5$q): the pictures are drawn without ever calling the parser."""
        from matplotlib import mathtext

        from vexlar.look import command

        for root in ("a$\\frac$b", "p$5$q"):
            with self.subTest(root):
                folder = self.folder("name-" + str(len(os.listdir(self.dir))))
                for n in (1, 2, 3):
                    os.symlink(os.path.join(self.dir, "cbf", f"xtal_{n:02d}.cbf"),
                               os.path.join(folder, f"{root}_{n:02d}.cbf"))
                described = copy.deepcopy(self.description)
                described["frames"].update(first=1, last=3, raw_last=3, missing=[],
                                           template=root + "_##.cbf")
                path = os.path.join(folder, "run.vexlar.json")
                with open(path, "w") as f:
                    json.dump(described, f)
                done = look(path, "-o", os.path.join(folder, "look"), "-q")
                self.assertEqual(done.returncode, 0, done.stderr)
                with mock.patch.object(mathtext.MathTextParser, "parse",
                                       side_effect=AssertionError("the math parser was called")):
                    self.assertEqual(command.main([path, "-o", os.path.join(folder, "again"),
                                                   "-q"]), 0)

    def test_a_python_without_matplotlib_is_refused_before_any_frame(self):
        with tempfile.TemporaryDirectory(prefix="vexlar-no-matplotlib-") as hidden:
            os.mkdir(os.path.join(hidden, "matplotlib"))
            with open(os.path.join(hidden, "matplotlib", "__init__.py"), "w") as f:
                f.write("raise ImportError('No module named matplotlib')\n")
            env = dict(os.environ, PYTHONPATH=hidden + os.pathsep + os.environ["PYTHONPATH"])
            out = os.path.join(self.dir, "no-matplotlib")
            done = look(self.description_path, "-o", out, env=env)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr.splitlines(), [
            "vexlar-look: the pictures need matplotlib, which this Python cannot import: "
            "install it (Debian: python3-matplotlib; pip: matplotlib)"])
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
