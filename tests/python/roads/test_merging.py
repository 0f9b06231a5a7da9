# SPDX-License-Identifier: BSD-3-Clause
"""From raw read-outs to merged intensities: simulated crystal series go through
vexlar and then the whole DIALS road (import, find_spots, index, refine, integrate,
leaving out overloads, symmetry, scale, merge), and what DIALS measures is compared
with the true intensity of every reflection.

Each class makes its own series, so that CTest can run them side by side; DIALS's
steps use at most 4 processes. Run by CTest with VEXLAR and VEXLAR_MAKE_SERIES
naming the built programs and PYTHONPATH holding the format class and its metadata.
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "description"))
import docs_figures  # noqa: E402
import intensities  # noqa: E402
import lattice  # noqa: E402
from test_experiment import command, truth_options  # noqa: E402
from test_processing import FRAMES, convert_series, make_crystal_series, process, run  # noqa: E402

# What the merged data of a crystal series must meet.
MIN_R = 0.99
MAX_SLOPE_ERROR = 0.05
MIN_CC_HALF = 0.99
# The counter saturates here (counts of one read-out).
SATURATED = 11810

# Where processing.md's table and the README state the figures of this road (the
# test dials_merged_against_truth), by the names `Merged` measures them under.
PROCESSING = "docs/processing.md"
STATED = [
    (PROCESSING, r"\| strong spots, indexed \| (?P<strong>\d+), (?P<indexed>\d+) "
                 r"\((?P<indexed_percent>[\d.]+) %\)"),
    (PROCESSING, r"\| integrated \([^|]*\) \| (?P<integrated_n>\d+) reflections, "
                 r"r (?P<integrated_r>[\d.]+), slope (?P<integrated_slope>[\d.]+) against"),
    (PROCESSING, r"\| merged \(`IMEAN` of `merged.mtz`\) \| (?P<merged_n>\d+) reflections, "
                 r"r (?P<merged_r>[\d.]+), slope (?P<merged_slope>[\d.]+) \|"),
    (PROCESSING, r"\| Laue group found \| (?P<laue>P [\d/m ]+?) \(true"),
    (PROCESSING, r"\| CC1/2, I/sigma \(overall\) \| (?P<cc_half>[\d.]+), "
                 r"(?P<i_over_sigma>[\d.]+) \|"),
    (PROCESSING, r"\| completeness, multiplicity \(to [\d.]+ A\) \| "
                 r"(?P<completeness>[\d.]+) %, (?P<multiplicity>[\d.]+) \|"),
    (PROCESSING, r"\| error model \| a = (?P<error_a>[\d.]+), b = (?P<error_b>[\d.]+) \|"),
    ("README.md", r"(?P<strong>\d+) strong spots index to (?P<indexed_percent>[\d.]+) %, the cell "
                  r"comes within (?P<edge_percent>[\d.]+) %, and the integrated "
                  r"\((?P<integrated_n>\d+)\) and merged \((?P<merged_n>\d+)\) intensities match "
                  r"the simulated truth \(r (?P<integrated_r>[\d.]+) and (?P<merged_r>[\d.]+), "
                  r"slopes (?P<integrated_slope>[\d.]+) and (?P<merged_slope>[\d.]+)\)"),
]


def integrate(workdir, figures):
    """dials.integrate on the refined crystal in `workdir`; adds its time."""
    figures["times"]["integrate"] = run(
        ["dials.integrate", "refined.expt", "refined.refl", "nproc=4"], workdir)


def symmetry_scale_merge(workdir, figures):
    """The rest of the road after integration: overloaded reflections left out,
    dials.symmetry, dials.scale and dials.merge (DIALS 3.12's merge stops on data
    without anomalous pairs unless its HTML report is off); adds their times."""
    times = figures["times"]
    times["filter"] = run(["dials.filter_reflections", "integrated.refl",
                           "flag_expression=~overloaded", "output.reflections=unsaturated.refl"],
                          workdir)
    times["symmetry"] = run(["dials.symmetry", "integrated.expt", "unsaturated.refl"], workdir)
    times["scale"] = run(["dials.scale", "symmetrized.expt", "symmetrized.refl"], workdir)
    times["merge"] = run(["dials.merge", "scaled.expt", "scaled.refl", "output.html=None"],
                         workdir)


def load(workdir, name):
    """The experiments and reflections of step output `name` (e.g. "integrated")."""
    from dials.array_family import flex
    from dxtbx.model.experiment_list import ExperimentList

    experiments = ExperimentList.from_file(os.path.join(workdir, name + ".expt"), check_format=False)
    return experiments, flex.reflection_table.from_file(os.path.join(workdir, name + ".refl"))


def integrated_intensities(workdir):
    """The Lorentz-polarisation corrected profile-fitted intensities of the fully
    recorded, not overloaded reflections: (crystal A matrix, indices, intensities,
    number of reflections flagged overloaded)."""
    experiments, table = load(workdir, "integrated")
    flags = table.flags
    overloaded = table.get_flags(flags.overloaded)
    keep = table.get_flags(flags.integrated_prf) & ~overloaded & (table["partiality"] > 0.99)
    table = table.select(keep)
    values = np.array(table["intensity.prf.value"]) * np.array(table["lp"])
    return (experiments[0].crystal.get_A(), np.array(table["miller_index"]), values,
            overloaded.count(True))


def merged_intensities(workdir):
    """The merged intensities of merged.mtz with their indices, and the crystal
    (in the setting of the group chosen) of scaled.expt."""
    import iotbx.mtz

    experiments, _ = load(workdir, "scaled")
    arrays = iotbx.mtz.object(os.path.join(workdir, "merged.mtz")).as_miller_arrays()
    (mean,) = [a for a in arrays if a.info().labels[0] == "IMEAN"]
    return experiments[0].crystal, np.array(mean.indices()), np.array(mean.data())


def scaling_statistics(workdir):
    """Overall figures of dials.scale's log: completeness, multiplicity, I/sigma,
    CC1/2, and the refined error model's a and b."""
    with open(os.path.join(workdir, "dials.scale.log")) as f:
        text = f.read()
    figures = {}
    for key, label in (("completeness", "Completeness"), ("multiplicity", "Multiplicity"),
                       ("i_over_sigma", "I/sigma"), ("cc_half", "CC half")):
        # Columns: suggested cut-off, low resolution, high resolution, overall.
        match = re.search(rf"^{re.escape(label)}\s+\S+\s+\S+\s+\S+\s+(\S+)\s*$", text, re.M)
        figures[key] = float(match.group(1))
    a, b = re.findall(r"Parameters: a = ([\d.]+), b = ([\d.]+)", text)[-1]
    figures["error_model"] = (float(a), float(b))
    return figures


def compare_integrated(workdir, truth):
    """Integrated intensities against the truth, in the true basis."""
    a_matrix, indices, values, overloaded = integrated_intensities(workdir)
    change = lattice.compare(truth["UB"], a_matrix)["change_of_basis"]
    result = intensities.compare(truth, change, indices, values)
    result["overloaded"] = overloaded
    return result


def overloaded_ratio(workdir, truth):
    """The median of profile-fitted (Lorentz-polarisation corrected) over true
    intensity among the reflections flagged overloaded."""
    experiments, table = load(workdir, "integrated")
    flags = table.flags
    table = table.select(table.get_flags(flags.overloaded) & table.get_flags(flags.integrated_prf))
    change = lattice.compare(truth["UB"], experiments[0].crystal.get_A())["change_of_basis"]
    known = intensities.true_intensities(truth)
    values = np.array(table["intensity.prf.value"]) * np.array(table["lp"])
    ratios = [v / known[tuple(int(i) for i in hkl)]
              for hkl, v in zip(intensities.true_indices(change, table["miller_index"]), values)]
    return float(np.median(ratios))


def report(name, f):
    print(f"--- {name}")
    print(f"strong spots {f['strong']}, indexed {100 * f['indexed'] / f['strong']:.1f} %; "
          f"edge error {100 * f['edge_error']:.3f} %, angle error {f['angle_error_deg']:.3f} deg")
    for key in ("integrated", "merged"):
        if key in f:
            c = f[key]
            print(f"{key}: {c['n']} reflections, r {c['r']:.4f}, slope {c['slope']:.3f}, "
                  f"{c['unknown']} not in the truth")
    if "statistics" in f:
        s = f["statistics"]
        print(f"completeness {s['completeness']} %, multiplicity {s['multiplicity']}, "
              f"I/sigma {s['i_over_sigma']}, CC1/2 {s['cc_half']}, "
              f"error model a {s['error_model'][0]}, b {s['error_model'][1]}")
    print("times: " + ", ".join(f"{k} {v:.1f} s" for k, v in f["times"].items()))


class CrystalSeries(unittest.TestCase):
    """A scratch folder with one generated and converted crystal series."""

    generator_options: tuple = ()

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-merge-")
        cls.dir = cls.scratch.name
        cls.truth = make_crystal_series(cls.dir, cls.generator_options)
        cls.images = sorted(glob.glob(os.path.join(cls.dir, "cbf", "xtal_*.cbf")))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def described_to_merged(self):
        """The road as a user takes it: the run described once with vexlar-experiment,
        then import to merge with no geometry option on any DIALS command. Returns
        the DIALS folder and the figures."""
        described = command("vexlar-experiment", os.path.join(self.dir, "vexlar.log"),
                            *truth_options(self.truth), cwd=self.dir)
        self.assertEqual(described.returncode, 0, described.stderr)
        work = os.path.join(self.dir, "dials")
        f = process(work, self.images, self.truth, overrides=[])
        integrate(work, f)
        symmetry_scale_merge(work, f)
        return work, f


class Merged(CrystalSeries):
    def test_integrated_and_merged_intensities_match_the_truth(self):
        work, f = self.described_to_merged()
        f["integrated"] = compare_integrated(work, self.truth)
        crystal, indices, values = merged_intensities(work)
        change = lattice.compare(self.truth["UB"], crystal.get_A())["change_of_basis"]
        f["merged"] = intensities.compare(self.truth, change, indices, values)
        f["statistics"] = scaling_statistics(work)
        laue = crystal.get_space_group().build_derived_laue_group().info()
        report("vexlar series to merged data", f)
        print(f"Laue group found: {laue}; true: {self.truth['laue_group']}")
        self.assertEqual(laue.type().number(),
                         intensities.LAUE_GROUP_NUMBER[self.truth["laue_group"]])
        for key in ("integrated", "merged"):
            with self.subTest(key):
                self.assertGreaterEqual(f[key]["r"], MIN_R)
                self.assertEqual(f[key]["unknown"], 0)
                self.assertGreater(f[key]["n"], 1000)
        self.assertLessEqual(abs(f["integrated"]["slope"] - 1.0), MAX_SLOPE_ERROR)
        self.assertLessEqual(abs(f["merged"]["slope"] - 1.0), MAX_SLOPE_ERROR)
        self.assertGreaterEqual(f["statistics"]["cc_half"], MIN_CC_HALF)
        measured = {"strong": f["strong"], "indexed": f["indexed"],
                    "indexed_percent": 100 * f["indexed"] / f["strong"],
                    "edge_percent": 100 * f["edge_error"], "laue": str(laue),
                    "error_a": f["statistics"]["error_model"][0],
                    "error_b": f["statistics"]["error_model"][1],
                    **{f"{key}_{figure}": f[key][figure] for key in ("integrated", "merged")
                       for figure in ("n", "r", "slope")},
                    **{k: f["statistics"][k] for k in ("cc_half", "i_over_sigma", "completeness",
                                                       "multiplicity")}}
        for document, pattern in STATED:
            with self.subTest(document=document, pattern=pattern[:40]):
                self.assertEqual(docs_figures.disagreements(document, pattern, measured), [])


class Bright(CrystalSeries):
    generator_options = ("--scale", "15")

    def saturated_pixels(self):
        """(x, y, frame) on the expanded grid of every saturated ordinary read-out
        pixel of the raw frames."""
        from vexlar.detector.geometry import expanded_size, is_long_readout_line

        found = []
        for n in range(1, FRAMES + 1):
            with open(os.path.join(self.dir, "raw", f"frame_value_{n}.bin"), "rb") as f:
                values = np.frombuffer(f.read()[15:], dtype=">u2").reshape(512, 512)
            for y, x in zip(*np.nonzero(values >= SATURATED)):
                if not (is_long_readout_line(x) or is_long_readout_line(y)):
                    found.append((expanded_size(x), expanded_size(y), n))
        return found

    def test_saturated_reflections_are_flagged_and_left_out_of_scaling(self):
        work, f = self.described_to_merged()
        _, integrated = load(work, "integrated")
        flagged = integrated.get_flags(integrated.flags.overloaded)
        # Every integrated reflection whose box holds a saturated pixel is flagged.
        # (The image range 1..FRAMES is z 0..FRAMES-1 of the boxes.) Saturated spots
        # in no box are those DIALS does not integrate, too near the rotation axis.
        saturated = self.saturated_pixels()
        holding = set()
        for i, (x0, x1, y0, y1, z0, z1) in enumerate(integrated["bbox"]):
            if any(x0 <= x < x1 and y0 <= y < y1 and z0 <= n - 1 < z1 for x, y, n in saturated):
                holding.add(i)
        unflagged = sorted(i for i in holding if not flagged[i])
        _, scaled = load(work, "scaled")
        f["integrated"] = compare_integrated(work, self.truth)
        report("bright series", f)
        print("overloaded reflections, profile-fitted / true intensity: median "
              f"{overloaded_ratio(work, self.truth):.3f}")
        print(f"{len(saturated)} saturated pixels; {len(holding)} integrated reflections hold "
              f"them; {flagged.count(True)} flagged overloaded; {len(unflagged)} unflagged")
        self.overloads = {"saturated": len(saturated), "holding": len(holding),
                          "flagged": flagged.count(True)}
        self.assertGreater(len(holding), 10)
        self.assertEqual(unflagged, [])
        self.assertEqual(scaled.get_flags(scaled.flags.overloaded).count(True), 0)
        self.assertGreaterEqual(f["integrated"]["r"], MIN_R)
        self.assertLessEqual(abs(f["integrated"]["slope"] - 1.0), MAX_SLOPE_ERROR)


class Divisors(CrystalSeries):
    def test_two_divisors_give_the_same_intensities(self):
        """The same raw frames converted with -X 1 and -X 7 (the series made by
        setUpClass has -X 3) give the same integrated intensities: the crystal
        refined on the -X 1 files integrates both sets of files alike."""
        results = {}
        for divisor in (1, 7):
            convert_series(self.dir, f"cbf-X{divisor}", "-X", str(divisor))
        first = os.path.join(self.dir, "dials-X1")
        f = process(first, sorted(glob.glob(os.path.join(self.dir, "cbf-X1", "*.cbf"))),
                    self.truth)
        integrate(first, f)
        other = os.path.join(self.dir, "dials-X7")
        os.makedirs(other)
        with open(os.path.join(first, "refined.expt")) as source:
            refined = source.read().replace(os.path.join(self.dir, "cbf-X1"),
                                            os.path.join(self.dir, "cbf-X7"))
        with open(os.path.join(other, "refined.expt"), "w") as target:
            target.write(refined)
        shutil.copy(os.path.join(first, "refined.refl"), other)
        integrate(other, {"times": {}})
        for divisor, work in ((1, first), (7, other)):
            a_matrix, indices, values, _ = integrated_intensities(work)
            change = lattice.compare(self.truth["UB"], a_matrix)["change_of_basis"]
            results[divisor] = dict(zip(map(tuple, intensities.true_indices(change, indices)),
                                        values))
        one = np.array([results[1][k] for k in sorted(results[1])])
        seven = np.array([results[7].get(k, np.nan) for k in sorted(results[1])])
        print(f"-X 1: {len(results[1])} reflections, -X 7: {len(results[7])}; largest "
              f"relative difference {np.max(np.abs(seven - one) / np.abs(one)):.2e}")
        self.assertGreater(len(results[1]), 1000)
        self.assertEqual(set(results[1]), set(results[7]))
        np.testing.assert_allclose(seven, one, rtol=1e-6)


if __name__ == "__main__":
    unittest.main()
