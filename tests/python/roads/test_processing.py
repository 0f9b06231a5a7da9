# SPDX-License-Identifier: BSD-3-Clause
"""From raw read-outs to an indexed cell: a simulated crystal series goes through
vexlar and then DIALS (import, find_spots, index, refine), and the lattice DIALS
finds must be the known one. A negative control shows that the checks can fail:
the same frames with their long columns not widened must fail the cell check.

Run by CTest with VEXLAR and VEXLAR_MAKE_SERIES naming the built programs and
PYTHONPATH holding the format class and its metadata.
"""

from __future__ import annotations

import glob
import math
import os
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "description"))
import cbf_files  # noqa: E402
import docs_figures  # noqa: E402
import lattice  # noqa: E402
from test_experiment import command, truth_options  # noqa: E402

FRAMES = 100

# What a found lattice must meet.
MIN_INDEXED = 0.80
MAX_EDGE_ERROR = 0.005
MAX_ANGLE_ERROR_DEG = 0.5
MAX_ORIENTATION_ERROR_DEG = 0.5
MAX_RMSD_PX = 0.15
MAX_RMSD_IMAGES = 0.3

# The camera length stays where the description (or the import override) puts it,
# as electron diffraction is processed: it is a calibration of the microscope, and
# a refined distance trades off against the cell's scale, which the spots of a
# narrow rotation of short wavelength hardly tell apart.
FIXED_DISTANCE = "detector.fix=distance"


def run(args, cwd):
    """Runs one command in `cwd`; returns its wall time in seconds. Raises
    AssertionError with its output when it fails."""
    start = time.monotonic()
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{args[0]} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return time.monotonic() - start


def make_crystal_series(workdir, generator_options=(), frames=FRAMES, vexlar_options=()):
    """Generates the crystal series of `frames` raw frames (vexlar-make-series
    --crystal with `generator_options`) into workdir/raw and converts it into
    workdir/cbf with vexlar -v and `vexlar_options`, whose log goes to
    workdir/vexlar.log; returns the truth."""
    raw = os.path.join(workdir, "raw")
    os.makedirs(raw)
    truth_file = os.path.join(workdir, "truth.json")
    run([os.environ["VEXLAR_MAKE_SERIES"], "--crystal", *generator_options, "--truth", truth_file,
         raw, "1", str(frames)], workdir)
    convert_series(workdir, "cbf", "-v", *vexlar_options, frames=frames)
    return lattice.load_truth(truth_file)


def convert_series(workdir, name, *options, frames=FRAMES):
    """Converts raw frames 1..`frames` of workdir/raw into workdir/NAME/xtal_*.cbf
    with vexlar `options` (the log into workdir/vexlar.log with -v); returns the
    files' paths."""
    cbf = os.path.join(workdir, name)
    os.makedirs(cbf)
    converted = subprocess.run([os.environ["VEXLAR"], *options, "-d", os.path.join(workdir, "raw"),
                                "-c", f"1:{frames}", "-o", os.path.join(cbf, "xtal")],
                               cwd=workdir, capture_output=True, text=True, check=True)
    if "-v" in options:
        with open(os.path.join(workdir, "vexlar.log"), "w") as f:
            f.write(converted.stdout)
    return sorted(glob.glob(os.path.join(cbf, "xtal_*.cbf")))


def import_overrides(truth):
    """The geometry dials.import needs: the header's distance and beam centre are
    placeholders, and the file holds no angles and no axis."""
    start, width = truth["oscillation"]
    return [
        f"geometry.scan.oscillation={start},{width}",
        "geometry.goniometer.axes={},{},{}".format(*truth["axis"]),
        f"geometry.detector.distance={truth['distance_mm']}",
        "geometry.detector.fast_slow_beam_centre={},{}".format(*truth["beam_centre_px"]),
    ]


def process(workdir, images, truth, overrides=None, refinement=(FIXED_DISTANCE,)):
    """Runs DIALS from import to refinement in `workdir` and returns the figures:
    step times, share of strong spots indexed, lattice comparison, rmsds and the
    refined distance. `overrides` replaces the import options taken from the
    truth; `refinement` goes to dials.index and dials.refine (by default the
    distance kept fixed). Raises ValueError when the lattice found is not the
    true one."""
    os.makedirs(workdir, exist_ok=True)
    if overrides is None:
        overrides = import_overrides(truth)
    times = {
        "import": run(["dials.import", *images, *overrides], workdir),
        # No gain option: dxtbx hands the spot finder values already divided by
        # the panel's gain, so a gain option would count twice.
        "find_spots": run(["dials.find_spots", "imported.expt", "nproc=4"], workdir),
        "index": run(["dials.index", "imported.expt", "strong.refl", "nproc=4", *refinement],
                     workdir),
        "refine": run(["dials.refine", "indexed.expt", "indexed.refl", "nproc=4", *refinement],
                      workdir),
    }
    from dials.array_family import flex
    from dxtbx.model.experiment_list import ExperimentList

    strong = flex.reflection_table.from_file(os.path.join(workdir, "strong.refl"))
    indexed = flex.reflection_table.from_file(os.path.join(workdir, "indexed.refl"))
    refined = flex.reflection_table.from_file(os.path.join(workdir, "refined.refl"))
    refined_experiment = ExperimentList.from_file(os.path.join(workdir, "refined.expt"))[0]
    crystal = refined_experiment.crystal
    print("refined cell: " + ", ".join(f"{v:.2f}" for v in crystal.get_unit_cell().parameters()))
    figures = lattice.compare(truth["UB"], crystal.get_A())
    figures["times"] = times
    figures["distance_mm"] = refined_experiment.detector[0].get_distance()
    figures["strong"] = len(strong)
    figures["indexed"] = indexed.get_flags(indexed.flags.indexed).count(True)
    used = refined.select(refined.get_flags(refined.flags.used_in_refinement))
    obs = np.array(used["xyzobs.px.value"])
    cal = np.array(used["xyzcal.px"])
    rmsd = np.sqrt(np.mean((obs - cal) ** 2, axis=0))
    figures["rmsd_px"] = (float(rmsd[0]), float(rmsd[1]))
    figures["rmsd_images"] = float(rmsd[2])
    return figures


def report(name, f):
    print(f"--- {name}")
    print("cell found: " + ", ".join(f"{v:.4f}" for v in f["indexed_cell"]))
    print("cell true:  " + ", ".join(f"{v:.4f}" for v in f["true_cell"]))
    print(f"edge error {100 * f['edge_error']:.3f} %, angle error {f['angle_error_deg']:.3f} deg, "
          f"orientation error {f['orientation_error_deg']:.4f} deg")
    print(f"indexed {f['indexed']} of {f['strong']} strong spots "
          f"({100 * f['indexed'] / f['strong']:.1f} %)")
    print("rmsd x {:.4f} px, y {:.4f} px, z {:.4f} images".format(*f["rmsd_px"], f["rmsd_images"]))
    print(f"refined distance {f['distance_mm']:.2f} mm")
    print("times: " + ", ".join(f"{k} {v:.1f} s" for k, v in f["times"].items()))


def cell_within_limits(f):
    return f["edge_error"] <= MAX_EDGE_ERROR and f["angle_error_deg"] <= MAX_ANGLE_ERROR_DEG


class Processing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-dials-")
        cls.dir = cls.scratch.name
        cls.truth = make_crystal_series(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_known_lattice_is_found(self):
        images = sorted(glob.glob(os.path.join(self.dir, "cbf", "xtal_*.cbf")))
        f = process(os.path.join(self.dir, "dials"), images, self.truth)
        report("vexlar series", f)
        self.assertGreaterEqual(f["indexed"] / f["strong"], MIN_INDEXED)
        self.assertLessEqual(f["edge_error"], MAX_EDGE_ERROR)
        self.assertLessEqual(f["angle_error_deg"], MAX_ANGLE_ERROR_DEG)
        self.assertLessEqual(f["orientation_error_deg"], MAX_ORIENTATION_ERROR_DEG)
        self.assertLessEqual(max(f["rmsd_px"]), MAX_RMSD_PX)
        self.assertLessEqual(f["rmsd_images"], MAX_RMSD_IMAGES)
        # What processing.md's table states of this run.
        measured = dict(zip(("a", "b", "c", "alpha", "beta", "gamma"), f["indexed_cell"]),
                        edge_percent=100 * f["edge_error"], angle=f["angle_error_deg"],
                        orientation=f["orientation_error_deg"], distance=f["distance_mm"],
                        rmsd_x=f["rmsd_px"][0], rmsd_y=f["rmsd_px"][1], rmsd_z=f["rmsd_images"])
        for pattern in (r"\| refined cell, distance fixed \| (?P<a>[\d.]+), (?P<b>[\d.]+), "
                        r"(?P<c>[\d.]+) A, (?P<alpha>[\d.]+), (?P<beta>[\d.]+), (?P<gamma>[\d.]+) "
                        r"deg \([^)]*\): edges within (?P<edge_percent>[\d.]+) %, angles within "
                        r"(?P<angle>[\d.]+) deg, orientation within (?P<orientation>[\d.]+) deg; "
                        r"distance (?P<distance>\d+) mm",
                        r"\| rmsds \| (?P<rmsd_x>[\d.]+) px, (?P<rmsd_y>[\d.]+) px, "
                        r"(?P<rmsd_z>[\d.]+) images \|"):
            self.assertEqual(
                docs_figures.disagreements("docs/processing.md", pattern, measured), [])

    def test_beam_search_starts_from_the_verbose_line(self):
        """As the README does: the beam centre from vexlar's FS line, converted to
        expanded pixels, then refined by dials.search_beam_position."""
        from dxtbx.model.experiment_list import ExperimentList
        from vexlar.detector.geometry import expanded_centre
        from vexlar.xds.xds_inp import read_log

        with open(os.path.join(self.dir, "vexlar.log")) as f:
            x, y = read_log(f.read())["beam_readout"]
        start = (expanded_centre(x), expanded_centre(y))
        work = os.path.join(self.dir, "beam")
        os.makedirs(work)
        images = sorted(glob.glob(os.path.join(self.dir, "cbf", "xtal_*.cbf")))
        overrides = [o for o in import_overrides(self.truth) if "beam_centre" not in o]
        run(["dials.import", *images, *overrides,
             "geometry.detector.fast_slow_beam_centre={},{}".format(*start)], work)
        run(["dials.find_spots", "imported.expt", "nproc=4"], work)
        run(["dials.search_beam_position", "imported.expt", "strong.refl"], work)
        optimised = ExperimentList.from_file(os.path.join(work, "optimised.expt"))[0]
        found = optimised.detector[0].get_beam_centre_px(optimised.beam.get_s0())
        true_x, true_y = self.truth["beam_centre_px"]
        print(f"beam from the FS line {start[0]:.2f}, {start[1]:.2f}; searched {found[0]:.2f}, "
              f"{found[1]:.2f}; true {true_x}, {true_y}")
        self.assertLessEqual(abs(start[0] - true_x), 0.5)
        self.assertLessEqual(abs(start[1] - true_y), 0.5)
        self.assertLessEqual(abs(found[0] - true_x), 0.15)
        self.assertLessEqual(abs(found[1] - true_y), 0.15)

    def test_beam_centre_in_readout_pixels_gives_a_wrong_cell(self):
        """The FS line's numbers taken as they stand, without the conversion to
        expanded pixels: DIALS indexes a wrong lattice and says nothing."""
        from vexlar.xds.xds_inp import read_log

        with open(os.path.join(self.dir, "vexlar.log")) as f:
            x, y = read_log(f.read())["beam_readout"]
        overrides = [o for o in import_overrides(self.truth) if "beam_centre" not in o]
        overrides.append(f"geometry.detector.fast_slow_beam_centre={x},{y}")
        images = sorted(glob.glob(os.path.join(self.dir, "cbf", "xtal_*.cbf")))
        try:
            f = process(os.path.join(self.dir, "dials-readout-beam"), images, self.truth, overrides)
            report("beam centre in read-out pixels", f)
            wrong = not cell_within_limits(f)
        except ValueError as error:
            print(f"beam centre in read-out pixels {x}, {y}: {error}")
            wrong = True
        self.assertTrue(wrong, "a beam centre in read-out pixels passed the cell check")

    def test_placeholder_axis_gives_a_wrong_orientation(self):
        """Without geometry.goniometer.axes the class's +x axis stands: the cell
        comes out right, the orientation does not."""
        overrides = [o for o in import_overrides(self.truth) if "goniometer" not in o]
        images = sorted(glob.glob(os.path.join(self.dir, "cbf", "xtal_*.cbf")))
        try:
            f = process(os.path.join(self.dir, "dials-placeholder-axis"), images, self.truth,
                        overrides)
            report("placeholder axis", f)
            wrong = f["orientation_error_deg"] > MAX_ORIENTATION_ERROR_DEG
        except ValueError as error:
            print(f"placeholder axis: {error}")
            wrong = True
        self.assertTrue(wrong, "the placeholder axis passed the orientation check")

    def test_long_columns_not_widened_fail_the_cell_check(self):
        images = write_without_widened_columns(self.dir)
        f = process(os.path.join(self.dir, "dials-wrong"), images, self.truth)
        report("long columns not widened", f)
        self.assertFalse(cell_within_limits(f), "a wrong geometry passed the cell check")


class BeamStop(unittest.TestCase):
    """A series whose beam a stop hides: the FS line then points at the brightest
    pixels elsewhere (the chip cross's long pixels) and the beam must be searched."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-beam-stop-")
        cls.dir = cls.scratch.name
        cls.truth = make_crystal_series(cls.dir, ("--beam-stop",))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_beam_search_finds_the_hidden_beam(self):
        from dxtbx.model.experiment_list import ExperimentList
        from vexlar.detector.geometry import expanded_centre
        from vexlar.xds.xds_inp import read_log

        with open(os.path.join(self.dir, "vexlar.log")) as f:
            x, y = read_log(f.read())["beam_readout"]
        start = (expanded_centre(x), expanded_centre(y))
        true_x, true_y = self.truth["beam_centre_px"]
        images = sorted(glob.glob(os.path.join(self.dir, "cbf", "xtal_*.cbf")))
        overrides = [o for o in import_overrides(self.truth) if "beam_centre" not in o]
        run(["dials.import", *images, *overrides,
             "geometry.detector.fast_slow_beam_centre={},{}".format(*start)], self.dir)
        run(["dials.find_spots", "imported.expt", "nproc=4"], self.dir)
        # max_cell bounds the lattice the search tries; without it, on this series,
        # it settles 17 px from the beam.
        run(["dials.search_beam_position", "imported.expt", "strong.refl", "max_cell=30"],
            self.dir)
        optimised = ExperimentList.from_file(os.path.join(self.dir, "optimised.expt"))[0]
        found = optimised.detector[0].get_beam_centre_px(optimised.beam.get_s0())
        print(f"beam stop: FS line {x} {y} -> {start[0]:.2f}, {start[1]:.2f} "
              f"({math.hypot(start[0] - true_x, start[1] - true_y):.1f} px off); searched "
              f"{found[0]:.2f}, {found[1]:.2f}; true {true_x}, {true_y}")
        self.assertGreater(math.hypot(start[0] - true_x, start[1] - true_y), 10)
        self.assertLessEqual(abs(found[0] - true_x), 0.5)
        self.assertLessEqual(abs(found[1] - true_y), 0.5)


class Summed(unittest.TestCase):
    """Files that sum ten raw frames (vexlar -s 10) of 0.05 deg, 0.5 deg a file,
    described with vexlar-experiment: with the calibrated distance kept fixed the
    cell must come out within 0.05 %; left free, refinement moves the distance
    and scales the cell with it (printed, for comparison)."""

    RAW_FRAMES = 500
    MAX_EDGE_ERROR = 0.0005
    # How the README and processing.md state this test's figures.
    STATED = (r"`dials_summed_fixed_distance` gives the cell within (?P<fixed_edge>[\d.]+) % with "
              r"the distance fixed; left free, refinement moves it from (?P<distance>\d+) to "
              r"(?P<free_distance>[\d.]+) mm and the cell's edges come out up to "
              r"(?P<free_edge>[\d.]+) % off")

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-summed-")
        cls.dir = cls.scratch.name
        cls.truth = make_crystal_series(cls.dir, ("--oscillation", "0.05", "--distance", "480"),
                                        frames=cls.RAW_FRAMES, vexlar_options=("-s", "10"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_cell_with_the_distance_fixed_is_the_truth(self):
        described = command("vexlar-experiment", os.path.join(self.dir, "vexlar.log"),
                            *truth_options(self.truth), cwd=self.dir)
        self.assertEqual(described.returncode, 0, described.stderr)
        images = sorted(glob.glob(os.path.join(self.dir, "cbf", "xtal_*.cbf")))
        self.assertEqual(len(images), self.RAW_FRAMES // 10)
        fixed = process(os.path.join(self.dir, "fixed"), images, self.truth, overrides=[])
        report("-s 10, distance fixed", fixed)
        free = process(os.path.join(self.dir, "free"), images, self.truth, overrides=[],
                       refinement=())
        report("-s 10, distance refined", free)
        # The settings vexlar-xds-inp writes for files without their description
        # name the same refinement setting as this road.
        from vexlar.description import experiment
        from vexlar.xds import xds_inp

        description = experiment.load(os.path.join(self.dir, "cbf", "xtal.vexlar.json"))
        phil = xds_inp.dials_phil(description)
        for step in ("dials.index imported.expt strong.refl",
                     "dials.refine indexed.expt indexed.refl"):
            self.assertIn(f"#   {step} {FIXED_DISTANCE}\n", phil)
        self.assertEqual(round(fixed["distance_mm"], 6), self.truth["distance_mm"])
        self.assertLessEqual(fixed["edge_error"], self.MAX_EDGE_ERROR)
        self.assertLessEqual(fixed["angle_error_deg"], 0.05)
        self.assertGreaterEqual(fixed["indexed"] / fixed["strong"], MIN_INDEXED)
        measured = {"fixed_edge": 100 * fixed["edge_error"], "distance": fixed["distance_mm"],
                    "free_distance": free["distance_mm"], "free_edge": 100 * free["edge_error"]}
        for document in ("README.md", "docs/processing.md"):
            self.assertEqual(docs_figures.disagreements(document, self.STATED, measured), [],
                             document)


def write_without_widened_columns(workdir):
    """vexlar's files with each long column left one pixel wide, as a converter that
    widened only the rows would write them (512 columns instead of 516); returns
    their paths."""
    import fabio

    from vexlar.formats.FormatCBFMiniVexlar import VEXLAR_HEADER

    out_dir = os.path.join(workdir, "cbf-wrong")
    os.makedirs(out_dir)
    paths = []
    for source in sorted(glob.glob(os.path.join(workdir, "cbf", "xtal_*.cbf"))):
        data = fabio.open(source).data
        # Expanded columns 255-257 and 258-260 come from read-out columns 255 and 256.
        data = np.delete(data, [256, 257, 258, 259], axis=1)
        path = os.path.join(out_dir, os.path.basename(source))
        cbf_files.write_mini_cbf(path, data, VEXLAR_HEADER)
        paths.append(path)
    return paths


if __name__ == "__main__":
    unittest.main()
