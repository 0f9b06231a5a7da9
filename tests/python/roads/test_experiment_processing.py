# SPDX-License-Identifier: BSD-3-Clause
"""DIALS from the experiment description alone: dials.import cbf/*.cbf with no
option, then find_spots and index. Missing files (one in the middle, a run of
several, the first, the last) split the run into sweeps; every image must keep its
true angle and all sweeps must index together as one crystal in the true
orientation. A backward turn, 300 kV electrons and a beam stop whose beam centre
is found in the frames likewise.

Run by CTest with VEXLAR and VEXLAR_MAKE_SERIES naming the built programs and
PYTHONPATH holding the format class and its metadata; one test per case, so that
CTest runs them side by side.
"""

from __future__ import annotations

import glob
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "description"))
import lattice  # noqa: E402
from test_experiment import command, convert, truth_options  # noqa: E402
from test_processing import FIXED_DISTANCE, run  # noqa: E402
from vexlar.description import experiment  # noqa: E402

FRAMES = 60
MAX_ORIENTATION_ERROR_DEG = 0.05
MAX_EDGE_ERROR = 0.005
NPROC = "nproc=4"


class FromTheDescription(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vexlar-described-")

    def tearDown(self):
        self.scratch.cleanup()

    def process(self, remove=(), generator=(), describe=None):
        """Converts (raw frames `remove` deleted), describes (with the options
        describe(truth), else the truth's), imports with no option, finds spots and
        indexes;
        checks every image's angle against the truth and returns the comparison of
        the one crystal found with the truth."""
        from dxtbx.model.experiment_list import ExperimentList

        d, truth = convert(self.scratch.name, "run", generator, remove, FRAMES)
        options = describe(truth) if describe else truth_options(truth)
        done = command("vexlar-experiment", "vexlar.log", *options, cwd=d)
        self.assertEqual(done.returncode, 0, done.stderr)
        images = sorted(glob.glob(os.path.join(d, "cbf", "xtal_*.cbf")))
        self.assertEqual(len(images), FRAMES - len(remove))
        run(["dials.import", *images], d)
        imported = ExperimentList.from_file(os.path.join(d, "imported.expt"), check_format=False)
        description = experiment.load(os.path.join(d, "cbf", "xtal.vexlar.json"))
        self.assertEqual([e.scan.get_image_range() for e in imported],
                         experiment.unbroken_runs(description))
        # One geometry for all sweeps, so that they index as one crystal.
        self.assertEqual(len(imported.detectors()), 1)
        self.assertEqual(len(imported.goniometers()), 1)
        self.assertEqual(len(imported.beams()), 1)
        axis, start, width = experiment.rotation(description)
        for e in imported:
            first, last = e.scan.get_image_range()
            for image in range(first, last + 1):
                self.assertAlmostEqual(e.scan.get_angle_from_image_index(image),
                                       start + (image - 1) * width, places=9)
        run(["dials.find_spots", "imported.expt", NPROC], d)
        run(["dials.index", "imported.expt", "strong.refl", NPROC, FIXED_DISTANCE], d)
        indexed = ExperimentList.from_file(os.path.join(d, "indexed.expt"), check_format=False)
        self.assertEqual(len(indexed), len(imported))
        self.assertEqual(len(indexed.crystals()), 1)
        f = lattice.compare(truth["UB"], indexed[0].crystal.get_A())
        print(f"sweeps {[e.scan.get_image_range() for e in indexed]}: orientation error "
              f"{f['orientation_error_deg']:.4f} deg, edge error {100 * f['edge_error']:.3f} %")
        self.assertLessEqual(f["orientation_error_deg"], MAX_ORIENTATION_ERROR_DEG)
        self.assertLessEqual(f["edge_error"], MAX_EDGE_ERROR)
        return truth, imported

    def test_one_file_missing_in_the_middle(self):
        self.process(remove=(30,))

    def test_a_run_of_missing_files(self):
        self.process(remove=(20, 21, 22, 23, 24))

    def test_first_and_last_files_missing(self):
        _, imported = self.process(remove=(1, FRAMES))
        self.assertEqual(imported[0].scan.get_oscillation(), (0.25, 0.25))

    def test_backward_turn(self):
        truth, imported = self.process(generator=["--oscillation", "-0.25", "--start", "10"],
                                       remove=(31,))
        # The forward turn about the reversed axis.
        for got, want in zip(imported[0].goniometer.get_rotation_axis(), truth["axis"]):
            self.assertAlmostEqual(got, -want, places=9)
        self.assertEqual(imported[0].scan.get_oscillation(), (-10.0, 0.25))

    def test_300_kv(self):
        def by_voltage(truth):
            options = truth_options(truth)
            at = options.index("--wavelength")
            return options[:at] + ["--voltage", "300"] + options[at + 2:]

        wavelength = experiment.electron_wavelength(300)
        truth, imported = self.process(generator=["--wavelength", repr(wavelength)],
                                       describe=by_voltage)
        self.assertAlmostEqual(imported[0].beam.get_wavelength(), truth["wavelength"], places=9)
        self.assertAlmostEqual(truth["wavelength"], 0.019687, places=6)

    def test_beam_stop_centre_from_the_frames(self):
        """Behind a stop the log's FS ! pixel is a reflection; described without
        --beam-centre (the stop untrusted, as a user gives it), the run indexes as
        the true crystal from the centre found in the frames."""
        def centre_left_out(truth):
            options = truth_options(truth)
            at = options.index("--beam-centre")
            x, y = truth["beam_centre_px"]
            return options[:at] + options[at + 2:] + ["--untrusted", f"circle:{x},{y},11"]

        truth, imported = self.process(generator=["--beam-stop"], describe=centre_left_out)
        found = imported[0].detector[0].get_beam_centre_px(imported[0].beam.get_s0())
        for got, want in zip(found, truth["beam_centre_px"]):
            self.assertAlmostEqual(got, want, delta=0.5)


if __name__ == "__main__":
    unittest.main()
