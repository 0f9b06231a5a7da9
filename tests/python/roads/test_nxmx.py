# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-nxmx's file in stock DIALS: dials.import with no format class of vexlar's
on the Python path and no option gives the description's geometry, mask and scan,
and the simulated crystal goes from the file through DIALS to merged intensities
that match the truth.

Run by CTest with VEXLAR_NXMX and VEXLAR_MAKE_SERIES naming the built programs. The
DIALS commands run with no copy of vexlar in sight (support/environments.py), so that only
Debian's dxtbx reads the file, whether or not vexlar is installed on the machine.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import docs_figures  # noqa: E402
import environments  # noqa: E402
from test_processing import FIXED_DISTANCE  # noqa: E402

VEXLAR = os.environ["VEXLAR"]
NXMX = os.environ["VEXLAR_NXMX"]
MAKE_SERIES = os.environ["VEXLAR_MAKE_SERIES"]
STOCK = environments.stock()

CRYSTAL_FRAMES = 100
MIN_CORRELATION = 0.99


def run(args, cwd):
    """Runs one command in `cwd` with stock DIALS; returns its wall time in seconds.
    Raises AssertionError with its output when it fails."""
    start = time.monotonic()
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True, env=STOCK)
    if done.returncode != 0:
        raise AssertionError(f"{args[0]} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return time.monotonic() - start


def description(truth_like, first, last, missing=(), untrusted=()):
    return {
        "format": "vexlar-experiment", "version": 1,
        "frames": {"template": "s_###.cbf", "first": first, "last": last, "missing": list(missing),
                   "raw_first": first, "raw_last": last, "sum": 1, "divisor": 3,
                   "readout": [512, 512]},
        "beam": {"wavelength": truth_like["wavelength"], "probe": "electron"},
        "detector": {"distance": truth_like["distance"], "beam_centre": truth_like["beam_centre"],
                     "pixel_size": 0.055, "saturation": 11810, "untrusted": list(untrusted)},
        "goniometer": {"axis": truth_like["axis"], "start": truth_like["start"],
                       "oscillation": truth_like["oscillation"]},
        "exposure": 0.05,
    }


# The generator's beam centre and wavelength, the axis along +x.
PLAIN_GEOMETRY = {"wavelength": 0.02508, "distance": 530.0, "beam_centre": [240.3, 272.8],
                  "axis": [1.0, 0.0, 0.0], "start": 0.0, "oscillation": 0.25}


def plain_series(work, frames):
    """FRAMES generated raw frames in WORK/raw and their description of
    PLAIN_GEOMETRY in WORK/s.vexlar.json."""
    raw = os.path.join(work, "raw")
    os.makedirs(raw)
    subprocess.run([MAKE_SERIES, raw, "1", str(frames)], check=True, capture_output=True)
    with open(os.path.join(work, "s.vexlar.json"), "w") as f:
        json.dump(description(PLAIN_GEOMETRY, 1, frames), f)


# What stock dxtbx makes of the imported file, printed as JSON by a fresh process.
READ_BACK = r"""
import json
from dxtbx.model.experiment_list import ExperimentList
e = ExperimentList.from_file("imported.expt")[0]
p = e.detector[0]
s = e.imageset
mask = s.get_mask(0)[0]
missing = s.get_raw_data(2)[0]
print(json.dumps({
    "format": s.get_format_class().__name__,
    "distance": p.get_distance(),
    "beam_centre": list(p.get_beam_centre_px(e.beam.get_s0())),
    "fast": list(p.get_fast_axis()), "slow": list(p.get_slow_axis()),
    "pixel_size": list(p.get_pixel_size()), "image_size": list(p.get_image_size()),
    "trusted_range": list(p.get_trusted_range()), "material": p.get_material(),
    "wavelength": e.beam.get_wavelength(), "axis": list(e.goniometer.get_rotation_axis()),
    "image_range": list(e.scan.get_image_range()), "oscillation": list(e.scan.get_oscillation()),
    "angles": [list(e.scan.get_angle_from_image_index(i + 1, deg=True) for i in (0, 3))],
    "masked": [[x, y] for y in range(516) for x in range(516) if not mask[y * 516 + x]],
    "missing_values": sorted(set(missing.as_1d())),
    "missing_trusted": int(p.get_trusted_range_mask(missing).count(True)),
}))
"""


class StockImport(unittest.TestCase):
    def test_import_gives_the_descriptions_geometry_mask_and_scan(self):
        geometry = {"wavelength": 0.01969, "distance": 487.25, "beam_centre": [231.7, 280.3],
                    "axis": [0.6, 0.8, 0.0], "start": -12.5, "oscillation": 0.3}
        with tempfile.TemporaryDirectory(prefix="vexlar-nxmx-dials-") as work:
            raw = os.path.join(work, "raw")
            os.makedirs(raw)
            subprocess.run([MAKE_SERIES, raw, "1", "5"], check=True, capture_output=True)
            os.remove(os.path.join(raw, "frame_value_3.bin"))
            with open(os.path.join(work, "s.vexlar.json"), "w") as f:
                json.dump(description(geometry, 1, 5, [3], [{"pixel": [17, 300]}]), f)
            run([NXMX, "-e", "s.vexlar.json", "-d", "raw", "-o", "s.nxs"], work)
            run(["dials.import", "s.nxs"], work)
            got = json.loads(subprocess.run(["/usr/bin/python3", "-c", READ_BACK], cwd=work,
                                            env=STOCK, capture_output=True, text=True,
                                            check=True).stdout)
        self.assertEqual(got["format"], "FormatNXmx")
        self.assertAlmostEqual(got["distance"], 487.25, places=9)
        np.testing.assert_allclose(got["beam_centre"], [231.7, 280.3], atol=1e-9)
        np.testing.assert_allclose(got["fast"], [1, 0, 0], atol=1e-12)
        np.testing.assert_allclose(got["slow"], [0, -1, 0], atol=1e-12)
        np.testing.assert_allclose(got["pixel_size"], [0.055, 0.055])
        self.assertEqual(got["image_size"], [516, 516])
        self.assertEqual(got["trusted_range"], [-1, 11809])  # a pixel at the cap is above it
        self.assertEqual(got["material"], "Si")
        self.assertAlmostEqual(got["wavelength"], 0.01969, places=12)
        np.testing.assert_allclose(got["axis"], [0.6, 0.8, 0.0], atol=1e-12)
        # Frame 3 is missing: the scan still has 5 frames, frame 4 keeps its angles.
        self.assertEqual(got["image_range"], [1, 5])
        np.testing.assert_allclose(got["oscillation"], [-12.5, 0.3], atol=1e-12)
        np.testing.assert_allclose(got["angles"], [[-12.5, -11.6]], atol=1e-12)
        self.assertEqual(got["missing_values"], [-1])
        self.assertEqual(got["missing_trusted"], 0)
        cross = {(x, y) for y in range(516) for x in range(516)
                 if 255 <= x <= 260 or 255 <= y <= 260}
        masked = {tuple(p) for p in got["masked"]}
        self.assertEqual(masked - cross, {(17, 300)})
        self.assertEqual(cross - masked, set())

    def test_deflate_needs_no_filter_plugin(self):
        """With -z deflate, DIALS reads the frames even where HDF5 finds no plugin."""
        no_plugins = dict(STOCK, HDF5_PLUGIN_PATH="/nonexistent")
        with tempfile.TemporaryDirectory(prefix="vexlar-nxmx-deflate-") as work:
            plain_series(work, 3)
            run([NXMX, "-e", "s.vexlar.json", "-d", "raw", "-z", "deflate", "-o", "s.nxs"], work)
            subprocess.run(["dials.import", "s.nxs"], cwd=work, env=no_plugins, check=True,
                           capture_output=True)
            read = subprocess.run(
                ["/usr/bin/python3", "-c",
                 "from dxtbx.model.experiment_list import ExperimentList\n"
                 "s = ExperimentList.from_file('imported.expt')[0].imageset\n"
                 "print(s.size(), sum(max(s.get_raw_data(i)[0]) > 0 for i in range(s.size())))"],
                cwd=work, env=no_plugins, capture_output=True, text=True, check=True)
            # The control: the default compression does need the plugin.
            run([NXMX, "-e", "s.vexlar.json", "-d", "raw", "-o", "b.nxs"], work)
            bslz4 = subprocess.run(
                ["/usr/bin/python3", "-c",
                 "import h5py; h5py.File('b.nxs', 'r')['/entry/data/data'][0]"],
                cwd=work, env=no_plugins, capture_output=True, text=True)
        self.assertEqual(read.stdout.split(), ["3", "3"])
        self.assertNotEqual(bslz4.returncode, 0)

    def test_a_description_written_by_vexlar_experiment_is_read_as_written(self):
        """The whole road: vexlar -v, vexlar-experiment on its log, vexlar-nxmx with the
        range and sum from the description, stock dials.import."""
        with tempfile.TemporaryDirectory(prefix="vexlar-nxmx-road-") as work:
            raw = os.path.join(work, "raw")
            os.makedirs(raw)
            os.makedirs(os.path.join(work, "cbf"))
            subprocess.run([MAKE_SERIES, raw, "1", "9"], check=True, capture_output=True)
            os.remove(os.path.join(raw, "frame_value_4.bin"))
            log = subprocess.run([VEXLAR, "-v", "-d", "raw", "-c", "1:9", "-s", "2", "-o",
                                  "cbf/s"], cwd=work, capture_output=True, text=True, check=True)
            with open(os.path.join(work, "vexlar.log"), "w") as f:
                f.write(log.stdout)
            subprocess.run(["/usr/bin/python3", "-m", "vexlar.description.command",
                            "--distance", "612.5", "--axis-angle", "-30", "--oscillation", "0.2",
                            "--start", "3", "--exposure", "0.04", "vexlar.log"], cwd=work,
                           check=True, capture_output=True, text=True)
            with open(os.path.join(work, "cbf", "s.vexlar.json")) as f:
                described = json.load(f)
            run([NXMX, "-e", "cbf/s.vexlar.json", "-d", "raw", "-o", "s.nxs"], work)
            run(["dials.import", "s.nxs"], work)
            import h5py
            from dxtbx.model.experiment_list import ExperimentList

            with h5py.File(os.path.join(work, "s.nxs"), "r") as f:
                held_missing = list(f["/entry/conversion/missing_frames"][()])

            e = ExperimentList.from_file(os.path.join(work, "imported.expt"), check_format=False)[0]
        panel = e.detector[0]
        self.assertAlmostEqual(panel.get_distance(), 612.5, places=9)
        np.testing.assert_allclose(panel.get_beam_centre_px(e.beam.get_s0()),
                                   described["detector"]["beam_centre"], atol=1e-9)
        self.assertAlmostEqual(e.beam.get_wavelength(), described["beam"]["wavelength"], places=12)
        np.testing.assert_allclose(e.goniometer.get_rotation_axis(), described["goniometer"]["axis"],
                                   atol=1e-12)
        # Five groups of two raw frames; those holding frame 4 and the absent frame 10
        # are missing but keep their places.
        self.assertEqual(described["frames"]["missing"], [2, 5])
        self.assertEqual(held_missing, [2, 5])
        self.assertEqual(e.scan.get_image_range(), (1, 5))
        np.testing.assert_allclose(e.scan.get_oscillation(), (3.0, 0.4), atol=1e-12)
        self.assertEqual(panel.get_trusted_range(), (-1, 11810 * 2 - 1))


class VexlarClass(unittest.TestCase):
    """vexlar's NXmx class (on PYTHONPATH, as installed) against stock dxtbx on the
    same file."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-nxmx-class-")
        work = cls.dir = cls.scratch.name
        plain_series(work, 6)
        # A description may set a saturation of its own: the file's saturation_value
        # is then one below it, and every reader's cap is that value + 1.
        with open(os.path.join(work, "s.vexlar.json")) as f:
            low = json.load(f)
        low["detector"]["saturation"] = 5000
        with open(os.path.join(work, "low.vexlar.json"), "w") as f:
            json.dump(low, f)
        for name, options in (("s1", []), ("s3", ["-s", "3"]), ("low", [])):
            described = "low.vexlar.json" if name == "low" else "s.vexlar.json"
            run([NXMX, "-e", described, "-d", "raw", *options, "-o", name + ".nxs"], work)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def imported(self, name):
        from dxtbx.model.experiment_list import ExperimentListFactory

        return ExperimentListFactory.from_filenames([os.path.join(self.dir, name)])[0]

    def test_electrons_with_no_efficiency_or_parallax_and_counts_below_the_cap(self):
        from dxtbx.model import SimplePxMmStrategy

        stock = json.loads(subprocess.run(
            ["/usr/bin/python3", "-c",
             "import json\nfrom dxtbx.model.experiment_list import ExperimentListFactory\n"
             "e = ExperimentListFactory.from_filenames(['s1.nxs'])[0]\n"
             "p = e.detector[0]\n"
             "print(json.dumps([p.get_mu(), p.get_thickness(), p.get_distance(), "
             "e.beam.get_polarization_fraction()]))"],
            cwd=self.dir, env=STOCK, capture_output=True, text=True, check=True).stdout)
        # The fault: stock dxtbx 3.11 takes X-rays through 0.030 mm of silicon, a
        # detector efficiency 1 - exp(-mu t) of 0.000614, and a polarised beam.
        mu, thickness, stock_distance, stock_polarisation = stock
        self.assertAlmostEqual(1.0 - np.exp(-mu * thickness), 0.000614, places=6)
        self.assertNotEqual(stock_polarisation, 0.5)
        from vexlar.formats import nxmx_file as nxmx
        from vexlar.look import run_frames

        for name, cap in (("s1.nxs", 11810), ("s3.nxs", 3 * 11810), ("low.nxs", 5000)):
            with self.subTest(name):
                path = os.path.join(self.dir, name)
                self.assertEqual(nxmx.read(path)[0]["detector"]["saturation"], cap)
                self.assertEqual(run_frames.open_run(path).saturation, cap)
                e = self.imported(name)
                panel = e.detector[0]
                self.assertEqual(e.imageset.get_format_class().__name__, "FormatNXmxVexlar")
                self.assertEqual(panel.get_mu(), 0.0)
                self.assertIsInstance(panel.get_px_mm_strategy(), SimplePxMmStrategy)
                self.assertEqual(panel.get_trusted_range(), (-0.5, cap - 0.5))
                self.assertEqual(e.beam.get_polarization_fraction(), 0.5)
                probe = getattr(e.beam, "get_probe", None)
                if probe is not None:
                    self.assertEqual(probe().name, "electron")
                self.assertAlmostEqual(panel.get_distance(), stock_distance, places=9)

    def test_a_gap_splits_the_sweep(self):
        """Raw frames 1 and 4 of 6 missing: the class makes the sweeps 2-3 and 5-6 at
        their true angles, as dials.import makes of CBF files, and an experiment file
        keeps them; stock dxtbx, the control, makes one sweep of 6 frames."""
        import h5py
        from dxtbx.model.experiment_list import ExperimentList, ExperimentListFactory

        raw = os.path.join(self.dir, "raw-gaps")
        os.makedirs(raw)
        for n in (2, 3, 5, 6):
            os.symlink(os.path.join(self.dir, "raw", f"frame_value_{n}.bin"),
                       os.path.join(raw, f"frame_value_{n}.bin"))
        run([NXMX, "-e", "s.vexlar.json", "-d", raw, "-o", "gaps.nxs"], self.dir)
        path = os.path.join(self.dir, "gaps.nxs")
        experiments = ExperimentListFactory.from_filenames([path])
        saved = os.path.join(self.dir, "gaps.expt")
        experiments.as_file(saved)
        start, width = PLAIN_GEOMETRY["start"], PLAIN_GEOMETRY["oscillation"]
        with h5py.File(path, "r") as f:
            frame_5 = f["/entry/data/data"][4]
        for read in (experiments, ExperimentList.from_file(saved)):
            self.assertEqual([e.scan.get_image_range() for e in read], [(2, 3), (5, 6)])
            for e in read:
                first = e.scan.get_image_range()[0]
                self.assertAlmostEqual(e.scan.get_angle_from_image_index(first),
                                       start + (first - 1) * width, places=9)
            self.assertIs(read[0].detector, read[1].detector)
            np.testing.assert_array_equal(read[1].imageset.get_raw_data(0)[0].as_numpy_array(),
                                          frame_5)
        stock = subprocess.run(
            ["/usr/bin/python3", "-c", "from dxtbx.model.experiment_list import "
             "ExperimentListFactory as F; print([e.scan.get_image_range() for e in "
             "F.from_filenames(['gaps.nxs'])])"],
            cwd=self.dir, env=STOCK, capture_output=True, text=True, check=True).stdout
        self.assertEqual(stock.strip(), "[(1, 6)]")

    def test_claims_only_vexlar_nxmx_files(self):
        import h5py
        import shutil

        from vexlar.formats.FormatNXmxVexlar import FormatNXmxVexlar

        other = os.path.join(self.dir, "other.nxs")
        shutil.copy(os.path.join(self.dir, "s1.nxs"), other)
        with h5py.File(other, "r+") as f:
            del f["/entry/conversion/program"]
            f["/entry/conversion/program"] = "another-writer"
        text = os.path.join(self.dir, "s.vexlar.json")
        cases = [("s1.nxs", True), ("s3.nxs", True), (other, False), (text, False),
                 ("absent.nxs", False)]
        for name, claimed in cases:
            with self.subTest(name):
                self.assertEqual(FormatNXmxVexlar.understand(os.path.join(self.dir, name)),
                                 claimed)

    def test_defers_to_an_electron_class_of_dxtbx(self):
        """Where dxtbx registers FormatNXmxED, vexlar's class claims nothing; here
        dxtbx has none, so the test registers a name for it."""
        from unittest import mock

        from dxtbx.format import Registry
        from vexlar.formats.FormatNXmxVexlar import FormatNXmxVexlar

        path = os.path.join(self.dir, "s1.nxs")
        self.assertEqual(Registry.get_format_class_for_file(path).__name__, "FormatNXmxVexlar")
        index = Registry.get_format_class_index()
        with mock.patch.object(Registry.get_format_class_index, "cache",
                               dict(index, FormatNXmxED=(None, ("FormatNXmx",)))):
            self.assertFalse(FormatNXmxVexlar.understand(path))
            self.assertEqual(Registry.get_format_class_for_file(path).__name__, "FormatNXmx")


def merged_against_truth(work, truth_file):
    """The merged intensities of dials.merge against the truth's, matched through the
    indexing DIALS chose; returns (correlation, reflections matched, merged)."""
    from dxtbx.model.experiment_list import ExperimentList
    from iotbx import mtz

    with open(truth_file) as f:
        truth = json.load(f)
    found = ExperimentList.from_file(os.path.join(work, "scaled.expt"), check_format=False)
    a = np.array(found[0].crystal.get_A()).reshape(3, 3)
    to_truth = np.rint(np.linalg.inv(np.array(truth["UB"]).reshape(3, 3)) @ a).astype(int)
    true_intensity = {tuple(r[:3]): r[3] for r in truth["reflections"]}
    arrays = mtz.object(os.path.join(work, "merged.mtz")).as_miller_arrays()
    (merged,) = [m for m in arrays if m.info().label_string().startswith("IMEAN")]
    pairs = []
    for hkl, value in zip(merged.indices(), merged.data()):
        h = tuple(int(v) for v in to_truth @ np.array(hkl))
        if h in true_intensity:
            pairs.append((value, true_intensity[h]))
    observed, expected = np.array(pairs).T
    return float(np.corrcoef(observed, expected)[0, 1]), len(pairs), merged.size()


class CrystalThroughDials(unittest.TestCase):
    def test_merged_intensities_match_the_truth(self):
        with tempfile.TemporaryDirectory(prefix="vexlar-nxmx-xtal-") as work:
            raw = os.path.join(work, "raw")
            os.makedirs(raw)
            truth_file = os.path.join(work, "truth.json")
            subprocess.run([MAKE_SERIES, "--crystal", "--scale", "10", "--truth", truth_file, raw,
                            "1", str(CRYSTAL_FRAMES)], check=True, capture_output=True)
            with open(truth_file) as f:
                truth = json.load(f)
            geometry = {"wavelength": truth["wavelength"], "distance": truth["distance_mm"],
                        "beam_centre": truth["beam_centre_px"], "axis": truth["axis"],
                        "start": truth["oscillation"][0], "oscillation": truth["oscillation"][1]}
            with open(os.path.join(work, "x.vexlar.json"), "w") as f:
                json.dump(description(geometry, 1, CRYSTAL_FRAMES), f)
            times = {"vexlar-nxmx": run([NXMX, "-e", "x.vexlar.json", "-d", "raw", "-o", "x.nxs"],
                                        work)}
            steps = [
                ("import", ["dials.import", "x.nxs"]),
                ("find_spots", ["dials.find_spots", "imported.expt", "nproc=4"]),
                ("index", ["dials.index", "imported.expt", "strong.refl", "space_group=P2",
                           FIXED_DISTANCE]),
                ("refine", ["dials.refine", "indexed.expt", "indexed.refl", FIXED_DISTANCE]),
                ("integrate", ["dials.integrate", "refined.expt", "refined.refl", "nproc=4"]),
                ("scale", ["dials.scale", "integrated.expt", "integrated.refl"]),
                ("merge", ["dials.merge", "scaled.expt", "scaled.refl"]),
            ]
            for name, args in steps:
                times[name] = run(args, work)
            r, matched, merged = merged_against_truth(work, truth_file)
        print(f"merged {merged} reflections, {matched} matched to the truth, r = {r:.4f}")
        print("times: " + ", ".join(f"{k} {v:.1f} s" for k, v in times.items()))
        self.assertEqual(matched, merged)
        self.assertGreaterEqual(r, MIN_CORRELATION)
        self.assertEqual(docs_figures.disagreements("docs/nxmx.md", self.STATED,
                                                    {"merged": merged, "r": r}), [])

    STATED = (r"integrate, scale and merge to (?P<merged>\d+) merged reflections, all matched to "
              r"the truth, r = (?P<r>[\d.]+) \(the test asks")


if __name__ == "__main__":
    unittest.main()
