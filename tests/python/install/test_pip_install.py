# SPDX-License-Identifier: BSD-3-Clause
"""The format class installed by pip into a Python other than the one CMake installs
into: a scratch virtual environment that sees Debian's DIALS (as the DIALS installer
bundle's or conda's Python would see their own), built without fetching anything.

Run by CTest with VEXLAR, VEXLAR_NXMX and VEXLAR_MAKE_SERIES naming the built programs.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_SOURCE = os.path.join(HERE, os.pardir, os.pardir, os.pardir, "python")
sys.path.insert(0, os.path.join(HERE, os.pardir, "roads"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
import environments  # noqa: E402
from test_nxmx import PLAIN_GEOMETRY, description as nxmx_description  # noqa: E402
# Debian's cctbx finds its environment under sys.prefix, which a virtual environment
# moves; this names it.
LIBTBX_BUILD = f"/usr/lib/cctbx/python{sys.version_info[0]}.{sys.version_info[1]}"


def clean_env(venv, **extra):
    """An environment in which nothing but the virtual environment `venv` provides
    vexlar, though a copy be installed on the machine."""
    site = os.path.join(venv, "lib", f"python{sys.version_info[0]}.{sys.version_info[1]}",
                        "site-packages")
    env = environments.visible([site])
    env.update(extra)
    return env


class PipInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-pip-")
        cls.dir = cls.scratch.name
        # pip builds in the source folder: build a copy, leave the tree alone.
        source = os.path.join(cls.dir, "source")
        os.makedirs(source)
        shutil.copy(os.path.join(PYTHON_SOURCE, "pyproject.toml"), source)
        shutil.copytree(os.path.join(PYTHON_SOURCE, "vexlar"), os.path.join(source, "vexlar"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        cls.venv = os.path.join(cls.dir, "venv")
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", cls.venv],
                       check=True)
        cls.python = os.path.join(cls.venv, "bin", "python")
        cls.env = clean_env(cls.venv, LIBTBX_BUILD=os.environ.get("LIBTBX_BUILD", LIBTBX_BUILD),
                            PIP_DISABLE_PIP_VERSION_CHECK="1")
        subprocess.run([cls.python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                        source], check=True, capture_output=True, env=cls.env)
        raw = os.path.join(cls.dir, "raw")
        os.makedirs(raw)
        subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], raw, "1", "3"], check=True)
        subprocess.run([os.environ["VEXLAR"], "-d", raw, "-c", "1:3", "-o",
                        os.path.join(cls.dir, "quad")], check=True, capture_output=True)
        cls.images = [os.path.join(cls.dir, f"quad_{n}.cbf") for n in (1, 2, 3)]
        with open(os.path.join(cls.dir, "quad.vexlar.json"), "w") as f:
            json.dump(nxmx_description(PLAIN_GEOMETRY, 1, 3), f)
        cls.nxs = os.path.join(cls.dir, "quad.nxs")
        subprocess.run([os.environ["VEXLAR_NXMX"], "-e", "quad.vexlar.json", "-d", raw, "-o",
                        cls.nxs], cwd=cls.dir, check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_registry_lists_the_class_for_vexlars_files(self):
        shown = subprocess.run([self.python, "-m", "dxtbx.command_line.show_registry",
                                self.images[0]], capture_output=True, text=True, check=True,
                               env=self.env, cwd=self.dir)
        self.assertIn("FormatCBF.Vexlar", shown.stdout)
        shown = subprocess.run([self.python, "-m", "dxtbx.command_line.show_registry", self.nxs],
                               capture_output=True, text=True, check=True, env=self.env,
                               cwd=self.dir)
        self.assertIn("FormatNXmx.Vexlar", shown.stdout)
        # ... from the environment, not from wherever else vexlar may be installed.
        where = subprocess.run(
            [self.python, "-c", "import vexlar; print(vexlar.__file__)"],
            capture_output=True, text=True, check=True, env=self.env, cwd=self.dir)
        self.assertTrue(where.stdout.startswith(self.venv + os.sep), where.stdout)

    def test_dials_import_uses_the_class(self):
        work = os.path.join(self.dir, "import")
        os.makedirs(work)
        subprocess.run([self.python, "-m", "dials.command_line.dials_import", *self.images],
                       cwd=work, check=True, capture_output=True, env=self.env)
        with open(os.path.join(work, "imported.expt")) as f:
            (panel,) = json.load(f)["detector"][0]["panels"]
        self.assertEqual(panel["image_size"], [516, 516])
        self.assertEqual(panel["trusted_range"], [-0.5, 11809.5])
        self.assertEqual(panel["gain"], 1.0)
        self.assertEqual(len(panel["mask"]), 2)  # the chip cross

    def test_version_is_the_packages(self):
        """pip's metadata carries the version stated once, in vexlar/__init__.py."""
        from vexlar import __version__

        shown = subprocess.run(
            [self.python, "-c", "import importlib.metadata as m; print(m.version('vexlar-dxtbx'))"],
            capture_output=True, text=True, check=True, env=self.env, cwd=self.dir)
        self.assertEqual(shown.stdout.strip(), __version__)

    def test_the_commands_dependencies_are_declared(self):
        """pip's metadata names what the commands import beyond DIALS: NumPy,
        matplotlib and Pillow for vexlar-look's pictures, lz4 for the checked
        reading of NXmx chunks."""
        shown = subprocess.run(
            [self.python, "-c", "import importlib.metadata as m; "
             "print('\\n'.join(m.requires('vexlar-dxtbx')))"],
            capture_output=True, text=True, check=True, env=self.env, cwd=self.dir)
        self.assertEqual(set(shown.stdout.split()), {"numpy", "matplotlib", "Pillow", "lz4"})

    def test_the_commands_are_installed(self):
        for command, says in (("vexlar-xds-inp", "XDS.INP"), ("vexlar-experiment", "description"),
                              ("vexlar-look", "run.png"), ("vexlar-session", "merged data")):
            with self.subTest(command=command):
                shown = subprocess.run([os.path.join(self.venv, "bin", command), "--help"],
                                       capture_output=True, text=True, check=True, env=self.env)
                self.assertIn(says, shown.stdout)


    def test_the_profile_rules_come_with_the_package(self):
        shown = subprocess.run([os.path.join(self.venv, "bin", "vexlar-session"), "profile",
                                "--distance", "530", "--axis-angle", "20", "--oscillation", "1",
                                "-o", "-"], capture_output=True, text=True, env=self.env)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn('"format": "vexlar-profile"', shown.stdout)


if __name__ == "__main__":
    unittest.main()
