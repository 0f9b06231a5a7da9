# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-nxmx's file through Debian's DIALS to merged data, against the truth of
simulated crystals, with vexlar's classes installed as the README says (build/python
on PYTHONPATH): the road of the merge tests (dials/test_merging.py) from the NXmx
file instead of the CBF files.

- The same frames along the CBF road and the NXmx road: dials.scale refines its
  error model on both, and the merged I/sigma agrees; what masking the chip cross
  in the NXmx file costs (reflections lost or partly masked, completeness, merged
  r) is printed.
- A bright crystal: the saturated reflections are flagged overloaded and left out.
- A backward turn, a beam stop given as untrusted regions, files summing 10
  read-outs (-s 10), missing frames: merged data against the truth.

Each class makes its own series; CTest runs one test a process, side by side.
DIALS's steps use at most 4 processes. Run by CTest with VEXLAR, VEXLAR_NXMX and
VEXLAR_MAKE_SERIES naming the built programs.
"""

from __future__ import annotations

import glob
import os
import subprocess
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import intensities  # noqa: E402
import lattice  # noqa: E402
import test_merging as merging  # noqa: E402
from test_experiment import command, truth_options  # noqa: E402
from test_processing import FRAMES, process, run  # noqa: E402
from vexlar_dxtbx.geometry import cross_lines  # noqa: E402

NXMX = os.environ["VEXLAR_NXMX"]

# The NXmx road's mean merged I/sigma may differ from the CBF road's by this share.
MAX_I_OVER_SIGMA_CHANGE = 0.05
# The CBF road keeps the chip cross, the NXmx road masks it: its merged r may fall
# short of the CBF road's by this much.
MAX_MERGED_R_LOSS = 0.002


def mean_i_over_sigma(workdir) -> float:
    """The mean of IMEAN / SIGIMEAN over the merged reflections of merged.mtz."""
    import iotbx.mtz

    arrays = iotbx.mtz.object(os.path.join(workdir, "merged.mtz")).as_miller_arrays()
    (mean,) = [a for a in arrays if a.info().labels[0] == "IMEAN"]
    return float(np.mean(np.array(mean.data()) / np.array(mean.sigmas())))


def merged_against_truth(workdir, truth) -> dict:
    """merged.mtz against the truth, in the true basis (intensities.compare)."""
    crystal, indices, values = merging.merged_intensities(workdir)
    change = lattice.compare(truth["UB"], crystal.get_A())["change_of_basis"]
    return intensities.compare(truth, change, indices, values)


def on_the_cross(x, y, readout=512):
    """True where expanded pixel coordinates (x, y) fall on the widened chip cross."""
    return any(a <= x < b or a <= y < b for a, b in cross_lines(readout))


def touches_the_cross(bbox, readout=512):
    """True where a shoebox (x0, x1, y0, y1, z0, z1) holds a pixel of the cross."""
    x0, x1, y0, y1 = bbox[:4]
    return any(x0 < b and a < x1 or y0 < b and a < y1 for a, b in cross_lines(readout))


def profile_fitted(workdir, truth):
    """{(true h, k, l, image): (intensity, bbox)} of the profile-fitted, not overloaded,
    fully recorded reflections of integrated.refl, keyed by the true index and the
    image of the predicted centre."""
    experiments, table = merging.load(workdir, "integrated")
    flags = table.flags
    keep = (table.get_flags(flags.integrated_prf) & ~table.get_flags(flags.overloaded)
            & (table["partiality"] > 0.99))
    table = table.select(keep)
    change = lattice.compare(truth["UB"], experiments[0].crystal.get_A())["change_of_basis"]
    true = intensities.true_indices(change, table["miller_index"])
    values = np.array(table["intensity.prf.value"]) * np.array(table["lp"])
    images = np.rint(np.array(table["xyzcal.px"])[:, 2]).astype(int)
    return {(*map(int, hkl), int(z)): (float(v), tuple(b), tuple(xyz))
            for hkl, z, v, b, xyz in zip(true, images, values, table["bbox"], table["xyzcal.px"])}


def cross_cost(cbf_work, nxmx_work, truth) -> dict:
    """What the masked cross costs the NXmx road against the CBF road, reflection by
    reflection: the CBF road's reflections that the NXmx road loses (all of them,
    and those centred on the cross), those it keeps with part of the shoebox on the
    cross, and Pearson's r against the truth of the partly masked ones on both
    roads."""
    cbf, nxmx = profile_fitted(cbf_work, truth), profile_fitted(nxmx_work, truth)
    known = intensities.true_intensities(truth)

    def found_in_nxmx(key):
        h, k, l, z = key
        return next((nxmx[(h, k, l, z + d)] for d in (0, -1, 1) if (h, k, l, z + d) in nxmx), None)

    lost = [key for key in cbf if found_in_nxmx(key) is None]
    lost_centred = [key for key in lost if on_the_cross(*cbf[key][2][:2])]
    partly = [key for key in cbf if found_in_nxmx(key) is not None
              and touches_the_cross(cbf[key][1])]

    def r(values):
        true = [known[key[:3]] for key in partly]
        return float(np.corrcoef(true, values)[0, 1]) if len(partly) > 2 else float("nan")

    return {
        "cbf": len(cbf), "nxmx": len(nxmx), "lost": len(lost), "lost_centred": len(lost_centred),
        "partly": len(partly),
        "partly_r_cbf": r([cbf[key][0] for key in partly]),
        "partly_r_nxmx": r([found_in_nxmx(key)[0] for key in partly]),
    }


class NxmxSeries(merging.CrystalSeries):
    """A crystal series (converted to CBF files by setUpClass) also written as one
    NXmx file from its description."""

    describe_options: tuple = ()

    def describe(self):
        """vexlar-experiment on the series' log with the truth's geometry (and
        describe_options): writes cbf/xtal.vexlar.json."""
        described = command("vexlar-experiment", os.path.join(self.dir, "vexlar.log"),
                            *truth_options(self.truth), *self.describe_options, cwd=self.dir)
        self.assertEqual(described.returncode, 0, described.stderr)

    def nxmx_to_merged(self, name="nxmx", *nxmx_options, raw="raw"):
        """vexlar-nxmx with `nxmx_options` on the raw frames in `raw` into NAME.nxs,
        then the merge tests' road from it. Returns the DIALS folder and the figures."""
        if not os.path.exists(os.path.join(self.dir, "cbf", "xtal.vexlar.json")):
            self.describe()
        nxs = os.path.join(self.dir, name + ".nxs")
        subprocess.run([NXMX, "-e", "cbf/xtal.vexlar.json", "-d", raw, *nxmx_options, "-o", nxs],
                       cwd=self.dir, check=True, capture_output=True)
        work = os.path.join(self.dir, "dials-" + name)
        f = process(work, [nxs], self.truth, overrides=[])
        merging.integrate(work, f)
        merging.symmetry_scale_merge(work, f)
        from dxtbx.model.experiment_list import ExperimentList

        f["format"] = ExperimentList.from_file(os.path.join(work, "imported.expt"),
                                               check_format=False)
        return work, f

    def described_to_merged(self):
        """The road of the merge tests' cases, from the NXmx file."""
        return self.nxmx_to_merged()

    def check_merged(self, work, f, least=1000):
        """The merge tests' checks of merged data against the truth."""
        f["merged"] = merged_against_truth(work, self.truth)
        f["statistics"] = merging.scaling_statistics(work)
        merging.report(self.id(), f)
        self.assertGreaterEqual(f["merged"]["r"], merging.MIN_R)
        self.assertEqual(f["merged"]["unknown"], 0)
        self.assertGreater(f["merged"]["n"], least)
        self.assertLessEqual(abs(f["merged"]["slope"] - 1.0), merging.MAX_SLOPE_ERROR)
        self.assertGreaterEqual(f["statistics"]["cc_half"], merging.MIN_CC_HALF)


class AgainstTheCbfRoad(NxmxSeries):
    def test_error_model_refined_and_i_over_sigma_as_the_cbf_road(self):
        """The same frames along both roads. Before vexlar's NXmx class, Debian's
        dxtbx took the file as an X-ray detector: dials.scale found no reflections
        for its error model (a stayed 1) and the merged I/sigma came out at 0.4 x the
        CBF road's."""
        cbf_work, cbf = merging.CrystalSeries.described_to_merged(self)
        nxmx_work, nxmx = self.nxmx_to_merged()
        figures = {}
        for name, work, f in (("CBF", cbf_work, cbf), ("NXmx", nxmx_work, nxmx)):
            f["merged"] = merged_against_truth(work, self.truth)
            f["statistics"] = merging.scaling_statistics(work)
            f["i_over_sigma"] = mean_i_over_sigma(work)
            merging.report(f"{name} road", f)
            with open(os.path.join(work, "dials.scale.log")) as log:
                f["no_error_model"] = "Insufficient reflections" in log.read()
            figures[name] = f
            print(f"{name} road: mean merged I/sigma {f['i_over_sigma']:.2f}")
        cost = cross_cost(cbf_work, nxmx_work, self.truth)
        print("chip cross masked in the NXmx file: {cbf} profile-fitted full reflections on the "
              "CBF road, {nxmx} on the NXmx road; {lost} lost ({lost_centred} of them centred "
              "on the cross); {partly} kept with part of the shoebox on the cross, r against "
              "the truth {partly_r_nxmx:.4f} (CBF road {partly_r_cbf:.4f})".format(**cost))
        a, b = figures["NXmx"]["statistics"]["error_model"]
        self.assertFalse(figures["NXmx"]["no_error_model"])
        self.assertGreater(abs(a - 1.0), 0.01)
        change = figures["NXmx"]["i_over_sigma"] / figures["CBF"]["i_over_sigma"] - 1.0
        self.assertLessEqual(abs(change), MAX_I_OVER_SIGMA_CHANGE)
        for f in figures.values():
            self.assertGreaterEqual(f["merged"]["r"], merging.MIN_R)
        self.assertGreaterEqual(figures["NXmx"]["merged"]["r"],
                                figures["CBF"]["merged"]["r"] - MAX_MERGED_R_LOSS)

    def test_files_of_ten_read_outs(self):
        """-s 10: ten read-outs a frame, saturating at 118100 counts."""
        work, f = self.nxmx_to_merged("s10", "-s", "10")
        panel = f["format"][0].detector[0]
        self.assertEqual(panel.get_trusted_range(), (-0.5, 118099.5))
        self.assertEqual(f["format"][0].scan.get_num_images(), FRAMES // 10)
        self.check_merged(work, f, least=500)

    def test_missing_frames(self):
        """Raw frames 40, 41 and 70 absent: their frames keep their places, and the
        scan stays one sweep at the true angles."""
        raw = os.path.join(self.dir, "raw-missing")
        os.makedirs(raw)
        for path in glob.glob(os.path.join(self.dir, "raw", "frame_value_*.bin")):
            name = os.path.basename(path)
            if name not in ("frame_value_40.bin", "frame_value_41.bin", "frame_value_70.bin"):
                os.symlink(path, os.path.join(raw, name))
        work, f = self.nxmx_to_merged("missing", raw=raw)
        scan = f["format"][0].scan
        self.assertEqual(scan.get_image_range(), (1, FRAMES))
        start, width = self.truth["oscillation"]
        self.assertAlmostEqual(scan.get_angle_from_image_index(71), start + 70 * width, places=9)
        self.check_merged(work, f)


class Bright(NxmxSeries, merging.Bright):
    """The merge tests' bright crystal from the NXmx file; its merged data too must
    match the truth."""

    def described_to_merged(self):
        self.road = super().described_to_merged()
        return self.road

    def test_saturated_reflections_are_flagged_and_left_out_of_scaling(self):
        super().test_saturated_reflections_are_flagged_and_left_out_of_scaling()
        self.check_merged(*self.road)


class BackwardTurn(NxmxSeries):
    generator_options = ("--oscillation", "-0.25", "--start", "10")

    def test_backward_turn(self):
        work, f = self.nxmx_to_merged()
        imported = f["format"][0]
        # The forward turn about the reversed axis, from the negated start.
        np.testing.assert_allclose(imported.goniometer.get_rotation_axis(),
                                   [-v for v in self.truth["axis"]], atol=1e-9)
        np.testing.assert_allclose(imported.scan.get_oscillation(), (-10.0, 0.25), atol=1e-9)
        self.check_merged(work, f)


class BeamStop(NxmxSeries):
    """A stop and its arm hide the beam (the generator's shadow: a disc of 10 pixels
    round the beam and an arm 6 pixels wide towards +x), given to vexlar-experiment
    as a circle and a rectangle."""

    generator_options = ("--beam-stop",)

    @property
    def describe_options(self):
        x, y = self.truth["beam_centre_px"]
        return ("--untrusted", f"circle:{x},{y},12",
                "--untrusted", f"rectangle:{x},{y - 5},516,{y + 5}")

    def test_beam_stop_as_untrusted_regions(self):
        work, f = self.nxmx_to_merged()
        self.check_merged(work, f)


if __name__ == "__main__":
    unittest.main()
