# SPDX-License-Identifier: BSD-3-Clause
"""The demonstration's figures in the README and docs/processing.md are what their
roads give. The demo series is made by the lines of scripts/setup.sh, described from
its truth as setup.sh describes it, and each document's road is run as written: the
README's from the description, processing.md's from import overrides on copies of
the files with no description beside them. The figures each document states (strong
spots, share indexed, Laue group, CC1/2, I/sigma, completeness, multiplicity) are
read out of its text and compared with the run, to the decimals the text gives, and
the -v line the README and vexlar's man page show must be the demo log's.

Run by CTest with VEXLAR and VEXLAR_MAKE_SERIES naming the built programs and
PYTHONPATH holding the format class and its metadata.
"""

from __future__ import annotations

import json
import math
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "description"))
import docs_figures  # noqa: E402
from test_experiment import command, truth_options  # noqa: E402
from test_merging import load, scaling_statistics  # noqa: E402
from test_processing import run  # noqa: E402

REPO = docs_figures.REPO

# How both documents state the demo's figures, in one sentence.
FIGURES = (r"(?P<strong>\d+) strong spots, (?P<indexed>[\d.]+) % indexed, the true Laue group "
           r"(?P<laue>P [\d/m ]+?), CC1/2 (?P<cc_half>[\d.]+), I/sigma (?P<i_over_sigma>[\d.]+), "
           r"completeness (?P<completeness>[\d.]+) % and multiplicity (?P<multiplicity>[\d.]+)")
# DIALS steps that would otherwise take every core.
PARALLEL_STEPS = ("dials.find_spots", "dials.index", "dials.refine", "dials.integrate")


def shell_block(name, marker):
    """The command lines of the first ```sh block of document `name` that holds
    `marker`, continuation lines joined."""
    with open(os.path.join(REPO, name), encoding="utf-8") as f:
        blocks = re.findall(r"^```sh\n(.*?)^```", f.read(), re.M | re.S)
    block = next(b for b in blocks if marker in b)
    return [line for line in block.replace("\\\n", " ").splitlines() if line.strip()]


def road(name, marker):
    """The DIALS command lines of the first ```sh block of document `name` that
    holds `marker`: continuation lines joined, comments dropped."""
    commands = [line.split(" #")[0].strip() for line in shell_block(name, marker)]
    return [c for c in commands if c.startswith("dials.")]


def run_road(commands, workdir):
    """Runs the command lines through the shell in `workdir`, with nproc=4 for the
    steps that take it."""
    for line in commands:
        if line.split()[0] in PARALLEL_STEPS:
            line += " nproc=4"
        done = subprocess.run(["bash", "-c", line], cwd=workdir, capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"{line} failed ({done.returncode}):\n{done.stdout}\n"
                                 f"{done.stderr}")


def measured(workdir):
    """The figures of a finished road in `workdir`, by the names of FIGURES."""
    from dials.array_family import flex

    strong = flex.reflection_table.from_file(os.path.join(workdir, "strong.refl"))
    indexed = flex.reflection_table.from_file(os.path.join(workdir, "indexed.refl"))
    experiments, _ = load(workdir, "scaled")
    laue = experiments[0].crystal.get_space_group().build_derived_laue_group().info()
    statistics = scaling_statistics(workdir)
    return {"strong": len(strong),
            "indexed": 100 * indexed.get_flags(indexed.flags.indexed).count(True) / len(strong),
            "laue": str(laue),
            **{k: statistics[k] for k in ("cc_half", "i_over_sigma", "completeness",
                                          "multiplicity")}}


def setup_line(program):
    """The words of scripts/setup.sh's line that runs build/.../`program`, up to a
    pipe."""
    with open(os.path.join(REPO, "scripts", "setup.sh")) as f:
        (line,) = [s for s in f if re.match(rf"build/\S+/{re.escape(program)} ", s)]
    return shlex.split(line.split("|")[0])


class DemoSeries(unittest.TestCase):
    """A scratch folder holding demo/ as scripts/setup.sh leaves it."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-demo-")
        cls.dir = cls.scratch.name
        os.makedirs(os.path.join(cls.dir, "demo", "raw"))
        os.makedirs(os.path.join(cls.dir, "demo", "cbf"))
        generator = setup_line("vexlar-make-series")
        run([os.environ["VEXLAR_MAKE_SERIES"], *generator[1:]], cls.dir)
        with open(os.path.join(cls.dir, "demo", "vexlar.log"), "w") as log:
            subprocess.run([os.environ["VEXLAR"], *setup_line("vexlar")[1:]], cwd=cls.dir,
                           stdout=log, check=True)
        with open(os.path.join(cls.dir, "demo", "truth.json")) as f:
            truth = json.load(f)
        described = command("vexlar-experiment", "demo/vexlar.log", *truth_options(truth),
                            cwd=cls.dir)
        if described.returncode != 0:
            raise AssertionError(described.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

class Figures(DemoSeries):
    def assertFiguresAre(self, document, figures):
        """Every figure of `document`'s sentence equals `figures` to its decimals."""
        print(f"{document}: measured {figures}")
        self.assertEqual(docs_figures.disagreements(document, FIGURES, figures), [])

    def test_readme_road_gives_the_readme_figures(self):
        commands = road("README.md", "cd demo")
        self.assertIn("dials.import cbf/sample_*.cbf", commands)
        run_road(commands, os.path.join(self.dir, "demo"))
        self.assertFiguresAre("README.md", measured(os.path.join(self.dir, "demo")))

    def test_processing_road_gives_the_processing_figures(self):
        plain = os.path.join(self.dir, "plain")
        os.makedirs(os.path.join(plain, "cbf"))
        for name in os.listdir(os.path.join(self.dir, "demo", "cbf")):
            if name.endswith(".cbf"):
                shutil.copy(os.path.join(self.dir, "demo", "cbf", name), os.path.join(plain, "cbf"))
        commands = road("docs/processing.md", "geometry.scan.oscillation")
        run_road(commands, plain)
        self.assertFiguresAre("docs/processing.md", measured(plain))

    def test_verbose_line_shown_is_the_demo_logs(self):
        with open(os.path.join(self.dir, "demo", "vexlar.log")) as f:
            log = f.read().splitlines()
        for document in ("README.md", "man/vexlar.1"):
            with open(os.path.join(REPO, document), encoding="utf-8") as f:
                text = f.read().replace("\\-", "-")
            shown = re.findall(r"INCIDENT_BEAM_DIRECTION=[^`\n]*", text)
            self.assertTrue(shown, document)
            for line in shown:
                self.assertIn(line.strip(), log, document)
        # The numbers before FS are the read-out pixel's position in mm, as the
        # README explains them.
        (line,) = [s for s in log if s.startswith("INCIDENT_BEAM_DIRECTION=")]
        cx, cy, x, y = re.fullmatch(r"INCIDENT_BEAM_DIRECTION=(\S+) (\S+) FS ! (\d+) (\d+)",
                                    line).groups()
        self.assertAlmostEqual(float(cx), (int(x) - 252) * 0.055, places=5)
        self.assertAlmostEqual(float(cy), (int(y) - 252) * 0.055, places=5)



class FirstSteps(unittest.TestCase):
    """The README's first steps as a new user types them, in a folder holding only
    the raw read-outs: the conversion, the description and vexlar-look, each line
    of the README's block run by the shell with the commands on PATH as installed."""

    def test_readme_first_steps_run_as_written(self):
        with tempfile.TemporaryDirectory(prefix="vexlar-first-steps-") as d:
            run([os.environ["VEXLAR_MAKE_SERIES"], "--crystal", "raw", "1", "100"], d)
            bin_dir = os.path.join(d, "bin")
            os.makedirs(bin_dir)
            os.symlink(os.environ["VEXLAR"], os.path.join(bin_dir, "vexlar"))
            for program, module in (("vexlar-experiment", "description.command"),
                                    ("vexlar-look", "look.command")):
                with open(os.path.join(bin_dir, program), "w") as f:
                    f.write(f'#!/bin/sh\nexec {sys.executable} -m vexlar.{module} "$@"\n')
                os.chmod(os.path.join(bin_dir, program), 0o755)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                       VEXLAR_NO_PROGRESS="1")
            lines = shell_block("README.md", "vexlar-experiment vexlar.log")
            with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
                lines += re.findall(r"`(vexlar-look cbf/xtal\.vexlar\.json -o look)`", f.read())
            self.assertTrue(any(line.startswith("vexlar-look") for line in lines), lines)
            for line in lines:
                done = subprocess.run(["bash", "-c", line], cwd=d, env=env, capture_output=True,
                                      text=True)
                self.assertEqual(done.returncode, 0, f"{line}\n{done.stdout}{done.stderr}")
            self.assertTrue(os.path.exists(os.path.join(d, "cbf", "xtal_100.cbf")))
            self.assertTrue(os.path.exists(os.path.join(d, "cbf", "xtal.vexlar.json")))
            for name in ("run.png", "frames.png"):
                self.assertTrue(os.path.exists(os.path.join(d, "look", name)))


class AxisSearch(DemoSeries):
    def test_rotation_axis_search_gives_minus_the_axis_angle(self):
        """dials.find_rotation_axis reports the axis as an azimuth, the angle of
        (cos a, -sin a, 0) from +x: the opposite sense to vexlar-experiment's
        --axis-angle, the angle of (cos t, sin t, 0). Imported with a placeholder
        axis (+x), the search must find the demo's at a = -t."""
        from dxtbx.model.experiment_list import ExperimentList
        from vexlar.description import experiment

        work = os.path.join(self.dir, "axis-search")
        os.makedirs(work)
        run_road(["dials.import ../demo/cbf/sample_*.cbf geometry.goniometer.axes=1,0,0",
                  "dials.find_spots imported.expt",
                  "dials.find_rotation_axis imported.expt strong.refl nproc=4"], work)
        with open(os.path.join(work, "dials.find_rotation_axis.log")) as f:
            azimuth = float(re.search(r"Rotation axis found: (\S+) deg", f.read()).group(1))
        found = ExperimentList.from_file(os.path.join(work, "optimised.expt"),
                                         check_format=False)[0].goniometer.get_rotation_axis()
        with open(os.path.join(self.dir, "demo", "truth.json")) as f:
            axis = json.load(f)["axis"]
        true_angle = math.degrees(math.atan2(axis[1], axis[0]))
        print(f"true axis angle {true_angle:.2f} deg; azimuth found {azimuth:.2f} deg; "
              f"axis found {found[0]:.6f}, {found[1]:.6f}, {found[2]:.6f}")
        self.assertAlmostEqual(azimuth, -true_angle, delta=0.2)
        np.testing.assert_allclose(found, axis, atol=0.004)
        np.testing.assert_allclose(experiment.axis_from_angle(-azimuth), axis, atol=0.004)
        measured = {"azimuth": azimuth, "angle": true_angle}
        for document, pattern in (
                ("README.md", r"its (?P<azimuth>-?[\d.]+) deg for the demo's axis is "
                              r"`--axis-angle (?P<angle>-?\d+)`"),
                ("docs/processing.md", r"placeholder axis \(\+x\), finds (?P<azimuth>-?[\d.]+) deg "
                                       r"and checks that `--axis-angle (?P<angle>-?\d+)`")):
            self.assertEqual(docs_figures.disagreements(document, pattern, measured), [], document)


if __name__ == "__main__":
    unittest.main()
