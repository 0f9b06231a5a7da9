# SPDX-License-Identifier: BSD-3-Clause
"""Installing vexlar: `cmake --install` into an empty prefix, and the Debian package
that `cpack -G DEB` makes, each give working programs, the man pages, the licence
and the DIALS format class, and nothing that only the tests or benchmarks use.

Run by CTest with VEXLAR_BUILD_DIR naming the build tree and VEXLAR_SOURCE_DIR the
source. The package is made as documented, from a build of its own that links
CBFlib's shared library.
"""

from __future__ import annotations

import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("VEXLAR_BUILD_DIR", "")
SOURCE = os.environ.get("VEXLAR_SOURCE_DIR", "")

# What an installation holds, relative to its prefix; PY is the Python module path.
# The Python side's commands: installed beside the class, and removed with it by pip.
PYTHON_COMMANDS = ("vexlar-xds-inp", "vexlar-experiment", "vexlar-look", "vexlar-session")

EXPECTED = {
    "bin/vexlar",
    "bin/vexlar-make-series",
    "bin/vexlar-xds-inp",
    "bin/vexlar-experiment",
    "bin/vexlar-nxmx",
    "bin/vexlar-look",
    "bin/vexlar-session",
    "share/man/man1/vexlar.1",
    "share/man/man1/vexlar-make-series.1",
    "share/man/man1/vexlar-xds-inp.1",
    "share/man/man1/vexlar-experiment.1",
    "share/man/man1/vexlar-nxmx.1",
    "share/man/man1/vexlar-look.1",
    "share/man/man1/vexlar-session.1",
    "share/doc/vexlar/README.md",
    "share/doc/vexlar/LICENSE",
    "PY/vexlar_dxtbx-1.0.dist-info/METADATA",
    "PY/vexlar_dxtbx-1.0.dist-info/entry_points.txt",
    "PY/vexlar_dxtbx-1.0.dist-info/RECORD",
    "PY/vexlar_dxtbx-1.0.dist-info/INSTALLER",
}
# The whole Python package, every room of it, as the source tree holds it.
EXPECTED |= {
    "PY/" + os.path.relpath(os.path.join(folder, name), os.path.join(SOURCE, "python"))
    for folder, dirs, files in os.walk(os.path.join(SOURCE, "python", "vexlar"))
    for name in files if "__pycache__" not in folder and name.endswith((".py", ".json"))
}
# The reference documents that the README links to, and the pictures it shows, as
# docs/ beside it.
EXPECTED |= {
    "share/doc/vexlar/docs/" + os.path.relpath(os.path.join(folder, name),
                                               os.path.join(SOURCE, "docs"))
    for folder, _, names in (os.walk(os.path.join(SOURCE, "docs")) if SOURCE else [])
    for name in names if name.endswith((".md", ".png"))
}


# The package holds the same files, laid out as Debian's policy asks: compressed man
# pages, the licence as the copyright file, and a compressed changelog.
PACKAGE_EXPECTED = (
    {p + ".gz" if p.startswith("share/man/") else p for p in EXPECTED}
    - {"share/doc/vexlar/LICENSE"}
    | {"share/doc/vexlar/copyright", "share/doc/vexlar/changelog.gz"})


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


ISOLATED = os.path.join(SOURCE, "tests", "python", "support", "isolated")


def clean_env(**extra):
    """The environment of a user who set nothing for vexlar. A PYTHONPATH given in
    `extra` is the one copy of vexlar's package in sight: any other copy installed on
    the machine is hidden (tests/python/support/isolated)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "PYTHONPATH", "VEXLAR", "VEXLAR_MAKE_SERIES",
                        "VEXLAR_VISIBLE")}
    env.update(extra)
    if "PYTHONPATH" in extra:
        env["VEXLAR_VISIBLE"] = extra["PYTHONPATH"]
        env["PYTHONPATH"] = ISOLATED + os.pathsep + extra["PYTHONPATH"]
    return env


class InstalledTree:
    """Checks shared by the installed prefix and the unpacked package."""

    def check_man_page_names_the_docs(self, root, prefix):
        """vexlar.1 under `root` names the README of the installation at `prefix`,
        and that README and the pictures it shows are there."""
        page = os.path.join(root, "share/man/man1/vexlar.1")
        if not os.path.exists(page):
            with gzip.open(page + ".gz", "rt") as f:
                text = f.read()
        else:
            with open(page) as f:
                text = f.read()
        readme = os.path.join(prefix, "share/doc/vexlar/README.md")
        self.assertIn(readme, text)
        self.assertNotIn("/usr/share/doc", text.replace(readme, ""))
        installed = os.path.join(root, "share/doc/vexlar")
        with open(os.path.join(installed, "README.md")) as f:
            shown = re.findall(r"!\[[^]]*\]\(([^)]+)\)", f.read())
        self.assertTrue(shown)
        for picture in shown:
            self.assertTrue(os.path.isfile(os.path.join(installed, picture)), picture)

    def check_tree(self, prefix, python_dir, layout=EXPECTED):
        expected = {p.replace("PY", python_dir) for p in layout}
        self.assertEqual(files_under(prefix), expected)

    def check_programs_work(self, prefix, python_dir, scratch):
        env = clean_env(PYTHONPATH=os.path.join(prefix, python_dir))
        bin_dir = os.path.join(prefix, "bin")
        version = subprocess.run([os.path.join(bin_dir, "vexlar"), "-V"], capture_output=True,
                                 text=True, env=clean_env())
        self.assertEqual(version.returncode, 0)
        self.assertIn("*** This is the program vexlar", version.stdout)
        raw = os.path.join(scratch, "raw")
        os.makedirs(raw)
        subprocess.run([os.path.join(bin_dir, "vexlar-make-series"), raw, "3", "3"], check=True,
                       env=clean_env())
        out = os.path.join(scratch, "frame_0003.cbf")
        subprocess.run([os.path.join(bin_dir, "vexlar"), "-f",
                        os.path.join(raw, "frame_value_3.bin"), "-o", out],
                       check=True, capture_output=True, env=clean_env())
        found = subprocess.run(
            [sys.executable, "-c",
             "import sys; from dxtbx.format.Registry import get_format_class_for_file as f; "
             "print(f(sys.argv[1]).__name__)", out],
            capture_output=True, text=True, env=env)
        self.assertEqual(found.stdout.strip(), "FormatCBFMiniVexlar", found.stderr)
        for command in PYTHON_COMMANDS:
            helped = subprocess.run([os.path.join(bin_dir, command), "--help"],
                                    capture_output=True, text=True, env=env)
            self.assertEqual(helped.returncode, 0, helped.stderr)


@unittest.skipUnless(BUILD, "VEXLAR_BUILD_DIR not set")
class CmakeInstall(unittest.TestCase, InstalledTree):
    def test_install_into_an_empty_prefix_works_in_place(self):
        with tempfile.TemporaryDirectory(prefix="vexlar-install-") as scratch:
            prefix = os.path.join(scratch, "prefix")
            subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                           capture_output=True)
            python_dir = "lib/python{}.{}/dist-packages".format(*sys.version_info[:2])
            self.check_tree(prefix, python_dir)
            self.check_programs_work(prefix, python_dir, scratch)
            self.check_man_page_names_the_docs(prefix, prefix)

    def test_pip_uninstall_removes_the_installed_class(self):
        """pip finds the class that `cmake --install` wrote through its RECORD and
        removes the package (byte code included), its .dist-info and its
        commands, and nothing else. Debian marks its Python as externally managed,
        hence --break-system-packages: the prefix here is a scratch one."""
        with tempfile.TemporaryDirectory(prefix="vexlar-uninstall-") as scratch:
            prefix = os.path.join(scratch, "prefix")
            subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                           capture_output=True)
            python_dir = "lib/python{}.{}/dist-packages".format(*sys.version_info[:2])
            env = clean_env(PYTHONPATH=os.path.join(prefix, python_dir),
                            PIP_DISABLE_PIP_VERSION_CHECK="1")
            env.pop("PYTHONDONTWRITEBYTECODE", None)
            subprocess.run([sys.executable, "-c", "import vexlar.description.command"],
                           check=True, env=env)
            self.assertTrue(glob.glob(os.path.join(prefix, python_dir, "vexlar", "description",
                                                   "__pycache__", "*.pyc")))
            removed = subprocess.run([sys.executable, "-m", "pip", "uninstall", "-y",
                                      "--break-system-packages", "vexlar-dxtbx"],
                                     capture_output=True, text=True, env=env)
            self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
            self.assertIn("Successfully uninstalled vexlar-dxtbx-1.0", removed.stdout)
            kept = {p for p in EXPECTED if not p.startswith("PY/")
                    and p not in {"bin/" + command for command in PYTHON_COMMANDS}}
            self.assertEqual(files_under(prefix), kept)


@unittest.skipUnless(SOURCE, "VEXLAR_SOURCE_DIR not set")
class DebianPackage(unittest.TestCase, InstalledTree):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-deb-")
        tree = os.path.join(cls.scratch.name, "build-deb")
        out = os.path.join(cls.scratch.name, "out")
        subprocess.run(["cmake", "-S", SOURCE, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
                        "-DVEXLAR_TESTS=OFF", "-DVEXLAR_STATIC_LIBRARIES=OFF"], check=True,
                       capture_output=True)
        subprocess.run(["cmake", "--build", tree, f"-j{os.cpu_count()}"], check=True,
                       capture_output=True)
        subprocess.run(["cpack", "-G", "DEB", "-B", out], cwd=tree, check=True,
                       capture_output=True)
        (cls.deb,) = glob.glob(os.path.join(out, "*.deb"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_control_fields(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                              text=True).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"vexlar_1.0_{arch}.deb")

        def field(name):
            return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True,
                                  text=True, check=True).stdout.strip()

        self.assertEqual(field("Package"), "vexlar")
        self.assertEqual(field("Version"), "1.0")
        self.assertEqual(field("Section"), "science")
        self.assertEqual(field("Recommends"),
                         "dials, python3-matplotlib, python3-pil, python3-lz4")
        # As docs/install.md lists them.
        with open(os.path.join(SOURCE, "docs", "install.md")) as f:
            self.assertIn(f"Recommends: {field('Recommends')}", f.read())
        self.assertEqual(field("Homepage"), "")
        self.assertIn("<", field("Maintainer"))
        depends = field("Depends")
        for library in ("libcbf1", "libtiff6", "liburing2", "libhdf5-103-1", "liblz4-1", "zlib1g",
                        "libc6", "libstdc++6", "libgcc-s1"):
            self.assertIn(library, depends)
        self.assertTrue(field("Description").startswith("Timepix quad"))
        info = subprocess.run(["dpkg-deb", "-I", self.deb], capture_output=True, text=True,
                              check=True).stdout
        self.assertIn("control", info)

    def test_a_static_build_refuses_to_be_packaged(self):
        if "VEXLAR_STATIC_LIBRARIES:BOOL=ON" not in open(os.path.join(BUILD, "CMakeCache.txt")).read():
            self.skipTest("this build links CBFlib's shared library")
        made = subprocess.run(["cpack", "-G", "DEB", "-B", os.path.join(self.scratch.name, "no")],
                              cwd=BUILD, capture_output=True, text=True)
        self.assertNotEqual(made.returncode, 0)
        self.assertIn("-DVEXLAR_STATIC_LIBRARIES=OFF", made.stdout + made.stderr)

    def test_unpacked_package_works_under_usr(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                 check=True).stdout
        paths = {line.split()[-1] for line in listing.splitlines()}
        self.assertIn("./usr/bin/vexlar", paths)
        self.assertIn("./usr/lib/python3/dist-packages/vexlar/formats/FormatCBFMiniVexlar.py", paths)
        root = os.path.join(self.scratch.name, "root")
        subprocess.run(["dpkg", "-x", self.deb, root], check=True)
        usr = os.path.join(root, "usr")
        self.check_tree(usr, "lib/python3/dist-packages", PACKAGE_EXPECTED)
        self.check_man_page_names_the_docs(usr, "/usr")
        self.check_programs_work(usr, "lib/python3/dist-packages",
                                 tempfile.mkdtemp(dir=self.scratch.name))

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_nothing_to_report(self):
        run = subprocess.run(["lintian", "--no-tag-display-limit", self.deb],
                             capture_output=True, text=True)
        tags = [line for line in run.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [], run.stdout + run.stderr)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_the_man_pages_and_changelog_are_compressed_reproducibly(self):
        root = os.path.join(self.scratch.name, "unpacked-gz")
        subprocess.run(["dpkg", "-x", self.deb, root], check=True)
        pages = glob.glob(os.path.join(root, "usr/share/man/man1/*.gz"))
        self.assertEqual(len(pages), len([p for p in EXPECTED if p.startswith("share/man/")]))
        for path in pages + [os.path.join(root, "usr/share/doc/vexlar/changelog.gz")]:
            with open(path, "rb") as f:
                head = f.read(10)
            # gzip -n: no file name (flag bit 3) and no time (bytes 4 to 7) inside;
            # -9: "maximum compression" in the extra flags.
            self.assertEqual(head[:2], b"\x1f\x8b", path)
            self.assertEqual(head[3] & 0x08, 0, path)
            self.assertEqual(head[4:8], b"\0\0\0\0", path)
            self.assertEqual(head[8], 2, path)
            with gzip.open(path, "rt") as f:
                self.assertTrue(f.read().strip(), path)
        with open(os.path.join(root, "usr/share/doc/vexlar/copyright")) as f:
            copyright_text = f.read()
        self.assertTrue(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("License: BSD-3-Clause\n BSD 3-Clause License\n .\n", copyright_text)

    def test_removal_leaves_nothing_behind_in_a_scratch_root(self):
        """Installs into a root of its own with its own dpkg database (the machine's is
        never touched), imports the format class as root would, which writes byte
        code beside it, removes the package, and expects an empty tree."""
        root = os.path.join(self.scratch.name, "dpkg-root")
        admin = os.path.join(root, "var/lib/dpkg")
        for folder in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, folder))
        for name in ("status", "available"):
            open(os.path.join(admin, name), "w").close()
        # Maintainer scripts run without chroot and find the root in DPKG_ROOT.
        dpkg = ["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends",
                "--force-not-root", f"--log={os.path.join(self.scratch.name, 'dpkg.log')}"]
        subprocess.run(dpkg + ["-i", self.deb], check=True, capture_output=True)
        python_dir = os.path.join(root, "usr/lib/python3/dist-packages")
        env = clean_env(PYTHONPATH=python_dir)
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        modules = sorted(os.path.relpath(p, python_dir)[:-3].replace(os.sep, ".")
                         for p in glob.glob(os.path.join(python_dir, "vexlar/**/*.py"),
                                            recursive=True))
        subprocess.run([sys.executable, "-c", "import importlib, sys\n"
                        "for m in sys.argv[1:]: importlib.import_module(m.removesuffix('.__init__'))"]
                       + modules, check=True, env=env)
        byte_code = glob.glob(os.path.join(python_dir, "vexlar/**/__pycache__/*.pyc"),
                              recursive=True)
        self.assertEqual(len(byte_code), len(modules))
        subprocess.run(dpkg + ["-r", "vexlar"], check=True, capture_output=True)
        left = [os.path.relpath(os.path.join(folder, name), root)
                for folder, dirs, files in os.walk(root) for name in dirs + files]
        self.assertEqual(sorted(p for p in left if not p.startswith("var")), [])


if __name__ == "__main__":
    unittest.main()
