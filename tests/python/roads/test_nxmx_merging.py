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

import contextlib
import glob
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest
import zlib

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "description"))
import intensities  # noqa: E402
import lattice  # noqa: E402
import docs_figures  # noqa: E402
import environments  # noqa: E402
import test_merging as merging  # noqa: E402
from test_experiment import command, convert, truth_options  # noqa: E402
from test_processing import FRAMES, process  # noqa: E402
from vexlar.detector.geometry import cross_lines  # noqa: E402

NXMX = os.environ["VEXLAR_NXMX"]

# The NXmx road's mean merged I/sigma may differ from the CBF road's by this share.
MAX_I_OVER_SIGMA_CHANGE = 0.05
# With the chip cross masked, the merged r may fall short of that of a file whose
# cross keeps its counts by this much.
MAX_MERGED_R_LOSS = 0.002

DOCUMENT = "docs/nxmx.md"
# A row of the document's table of roads against the truth, after its first cell
# (a pattern): merged reflections, merged r, slope.
TRUTH_ROW = r"\| {} \| (?P<n>\d+) \| (?P<r>[\d.]+) \| (?P<slope>[\d.]+) \|"
# A row of its table of roads against the CBF road, after its first cell.
ROAD_ROW = (r"\| {} \| (?P<a>[\d.]+), (?P<b>[\d.]+) \| (?P<i_over_sigma>[\d.]+) \| "
            r"(?P<r>[\d.]+) \((?P<n>\d+)")


def stated_as_measured(test, pattern, measured):
    """Fails `test` where the figures of `pattern`'s one match in the document differ
    from `measured`."""
    test.assertEqual(docs_figures.disagreements(DOCUMENT, pattern, measured), [], pattern[:60])


def road_measured(f) -> dict:
    """The figures of a road (road_figures) that the document's rows state."""
    a, b = f["statistics"]["error_model"]
    return {"a": a, "b": b, "i_over_sigma": f["i_over_sigma"], **f["merged"]}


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
    """{(true h, k, l, image): (intensity, bbox, xyzcal)} of the profile-fitted, not overloaded,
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


def cross_cost(kept_work, masked_work, truth) -> dict:
    """What masking the cross costs, reflection by reflection, against a road that
    kept its counts: the kept road's reflections that the masked road loses (all of
    them, and those centred on the cross), those it keeps with part of the shoebox
    on the cross, and Pearson's r against the truth of those on both roads."""
    kept, masked = profile_fitted(kept_work, truth), profile_fitted(masked_work, truth)
    known = intensities.true_intensities(truth)

    def found(key):
        h, k, l, z = key
        return next((masked[(h, k, l, z + d)] for d in (0, -1, 1) if (h, k, l, z + d) in masked),
                    None)

    lost = [key for key in kept if found(key) is None]
    partly = [key for key in kept if found(key) is not None and touches_the_cross(kept[key][1])]

    def r(values):
        true = [known[key[:3]] for key in partly]
        return float(np.corrcoef(true, values)[0, 1]) if len(partly) > 2 else float("nan")

    return {
        "kept": len(kept), "masked": len(masked), "lost": len(lost),
        "lost_centred": sum(on_the_cross(*kept[key][2][:2]) for key in lost),
        "partly": len(partly),
        "partly_r_kept": r([kept[key][0] for key in partly]),
        "partly_r_masked": r([found(key)[0] for key in partly]),
    }


def spread_cross_copy(source, target):
    """A copy of the -X 1 NXmx file `source` at `target` whose chip cross keeps its
    counts: each long read-out pixel's count (copied into its 3, or 9, expanded
    pixels) is shared out among them in whole counts that add up to it, and the
    cross is no longer masked (pixel_mask bit 0 cleared)."""
    import shutil

    import h5py

    shutil.copy(source, target)
    with h5py.File(target, "r+") as f:
        data = f["/entry/data/data"]
        _, height, width = data.shape
        share = [np.zeros(n, dtype=np.int64) for n in (width, height)]
        place = [np.zeros(n, dtype=np.int64) for n in (width, height)]
        for axis, n in enumerate((width, height)):
            share[axis][:] = 1
            for a, b in cross_lines(512):
                for first in range(a, b, 3):
                    share[axis][first:first + 3] = 3
                    place[axis][first:first + 3] = np.arange(3)
        pieces = np.outer(share[1], share[0])
        index = np.outer(place[1], share[0]) + place[0][None, :]
        sums = f.get("/entry/conversion/frame_checksums")
        for k in range(data.shape[0]):
            frame = data[k].astype(np.int64)
            held = frame >= 0
            spread = frame // pieces + (index < frame % pieces)
            data[k] = np.where(held, spread, frame).astype(np.int32)
            # The frame's checksum follows its new pixels (vexlar's readers verify it).
            if sums is not None and data.id.get_chunk_info_by_coord((k, 0, 0)).size:
                sums[k] = zlib.crc32(np.ascontiguousarray(data[k], "<i4"))
        mask = f["/entry/instrument/detector/pixel_mask"]
        mask[...] = mask[()] & ~np.uint32(1)


@contextlib.contextmanager
def stock_dials():
    """Within it, the DIALS commands run see none of vexlar's classes, installed or
    built, as a DIALS without them would."""
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(environments.stock(saved))
    try:
        yield
    finally:
        os.environ.clear()
        os.environ.update(saved)


# dials.import settings that undo, in stock DIALS 3.12, two of the X-ray readings of
# the file; the third, the attenuation, has no setting and is set to 0 in the
# experiment file before integration (see docs/nxmx.md).
BY_HAND = ["geometry.detector.panel.parallax_correction=False",
           "geometry.beam.polarization_fraction=0.5"]


def no_attenuation(expt_path):
    """Sets mu to 0 in every panel of the experiment file `expt_path`."""
    with open(expt_path) as f:
        experiments = json.load(f)
    for detector in experiments["detector"]:
        for panel in detector["panels"]:
            panel["mu"] = 0.0
    with open(expt_path, "w") as f:
        json.dump(experiments, f)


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

    def convert(self, name="nxmx", *nxmx_options, raw="raw"):
        """vexlar-nxmx with `nxmx_options` on the raw frames in `raw` into NAME.nxs
        (once); returns its path."""
        if not os.path.exists(os.path.join(self.dir, "cbf", "xtal.vexlar.json")):
            self.describe()
        nxs = os.path.join(self.dir, name + ".nxs")
        if not os.path.exists(nxs):
            subprocess.run([NXMX, "-e", "cbf/xtal.vexlar.json", "-d", raw, *nxmx_options, "-o",
                            nxs], cwd=self.dir, check=True, capture_output=True)
        return nxs

    def nxmx_to_merged(self, name="nxmx", *nxmx_options, raw="raw", nxs=None, road=None,
                       by_hand=False):
        """The merge tests' road from the NXmx file `nxs` (else vexlar-nxmx's
        NAME.nxs, see convert()) in folder dials-ROAD (ROAD: NAME); `by_hand` gives
        stock DIALS the settings of BY_HAND. Returns the DIALS folder and the figures,
        the imported experiments among them. A road already taken in this process (the
        same folder, the same settings) is not taken again: the test cases that read
        one road alike share it."""
        nxs = nxs or self.convert(name, *nxmx_options, raw=raw)
        work = os.path.join(self.dir, "dials-" + (road or name))
        key = (work, nxs, by_hand, os.environ.get("PYTHONPATH"))
        taken = type(self).__dict__.get("roads_taken")
        if taken is None:
            taken = type(self).roads_taken = {}
        if key not in taken:
            taken[key] = self.take_nxmx_road(work, nxs, by_hand)
        return taken[key][0], dict(taken[key][1])

    def take_nxmx_road(self, work, nxs, by_hand):
        f = process(work, [nxs], self.truth, overrides=BY_HAND if by_hand else [])
        if by_hand:
            no_attenuation(os.path.join(work, "refined.expt"))
        merging.integrate(work, f)
        merging.symmetry_scale_merge(work, f)
        from dxtbx.model.experiment_list import ExperimentList

        f["imported"] = ExperimentList.from_file(os.path.join(work, "imported.expt"),
                                               check_format=False)
        return work, f

    def described_to_merged(self):
        """The road of the merge tests' cases, from the NXmx file."""
        return self.nxmx_to_merged()

    def check_merged(self, work, f, least=1000, row=None):
        """The merge tests' checks of merged data against the truth; `row`, a pattern
        of the first cell of the document's row for the case, compares its figures."""
        f["merged"] = merged_against_truth(work, self.truth)
        f["statistics"] = merging.scaling_statistics(work)
        merging.report(self.id(), f)
        self.assertGreaterEqual(f["merged"]["r"], merging.MIN_R)
        self.assertEqual(f["merged"]["unknown"], 0)
        self.assertGreater(f["merged"]["n"], least)
        self.assertLessEqual(abs(f["merged"]["slope"] - 1.0), merging.MAX_SLOPE_ERROR)
        self.assertGreaterEqual(f["statistics"]["cc_half"], merging.MIN_CC_HALF)
        if row is not None:
            stated_as_measured(self, TRUTH_ROW.format(row), f["merged"])


def road_figures(name, work, f, truth):
    """Adds the merged comparison, dials.scale's figures, the mean merged I/sigma and
    whether dials.scale refined no error model to `f`, and prints them."""
    f["merged"] = merged_against_truth(work, truth)
    f["statistics"] = merging.scaling_statistics(work)
    f["i_over_sigma"] = mean_i_over_sigma(work)
    with open(os.path.join(work, "dials.scale.log")) as log:
        f["no_error_model"] = "Insufficient reflections" in log.read()
    merging.report(name, f)
    print(f"{name}: mean merged I/sigma {f['i_over_sigma']:.2f}; error model "
          f"{'not refined' if f['no_error_model'] else 'refined'}")
    return f


class AgainstTheCbfRoad(NxmxSeries):
    """A crystal bright enough for dials.scale's error model (the default crystal's
    reflections are too weak for it on any road)."""

    generator_options = ("--scale", "10")

    def test_error_model_refined_and_i_over_sigma_as_the_cbf_road(self):
        """The same frames along the CBF road and the NXmx road, and the NXmx road in
        stock DIALS without vexlar's class, the control: dxtbx 3.11 takes the file
        as an X-ray detector, dials.scale refines no error model (a stays 1) and the
        merged I/sigma comes out far from the CBF road's."""
        roads = {"CBF road": merging.CrystalSeries.described_to_merged(self),
                 "NXmx road": self.nxmx_to_merged()}
        with stock_dials():
            roads["NXmx road, stock DIALS"] = self.nxmx_to_merged(road="stock")
        figures = {name: road_figures(name, *road, self.truth) for name, road in roads.items()}
        cbf, nxmx, stock = figures.values()
        a, _ = nxmx["statistics"]["error_model"]
        self.assertFalse(cbf["no_error_model"])
        self.assertFalse(nxmx["no_error_model"])
        self.assertGreater(abs(a - 1.0), 0.01)
        self.assertLessEqual(abs(nxmx["i_over_sigma"] / cbf["i_over_sigma"] - 1.0),
                             MAX_I_OVER_SIGMA_CHANGE)
        for f in (cbf, nxmx):
            self.assertGreaterEqual(f["merged"]["r"], merging.MIN_R)
        # At -X 1 the file's pixels are the counts that the CBF class hands DIALS, and
        # both mask the chip cross: the two roads give the same merged data.
        self.assertEqual(nxmx["merged"]["n"], cbf["merged"]["n"])
        self.assertAlmostEqual(nxmx["i_over_sigma"] / cbf["i_over_sigma"], 1.0, delta=1e-3)
        np.testing.assert_allclose(nxmx["statistics"]["error_model"],
                                   cbf["statistics"]["error_model"], rtol=1e-3)
        # The control fails where the class helps: no error model, and intensities
        # divided by the X-ray efficiency of 0.030 mm of silicon, 0.000614.
        self.assertTrue(stock["no_error_model"])
        self.assertGreater(abs(stock["i_over_sigma"] / cbf["i_over_sigma"] - 1.0),
                           MAX_I_OVER_SIGMA_CHANGE)
        self.assertGreater(stock["merged"]["slope"], 1000)
        rows = {"CBF files, vexlar's CBF class": cbf, "NXmx file, vexlar's NXmx class": nxmx}
        for label, f in rows.items():
            stated_as_measured(self, ROAD_ROW.format(label), road_measured(f))
        stated_as_measured(
            self, r"\| NXmx file, stock DIALS 3\.12 \| not refined \(1\.0, 0\.02\) \| "
                  r"(?P<i_over_sigma>[\d.]+) \| (?P<r>[\d.]+) \((?P<n>\d+)\), but "
                  r"(?P<slope>\d+) x the true", road_measured(stock))
        above = r"the crystal above \(`--scale 10`\), 100 frames"
        stated_as_measured(self, TRUTH_ROW.format(above), nxmx["merged"])

    def test_stock_dials_by_hand(self):
        """Stock DIALS without the class, given BY_HAND and mu = 0: the error model
        is refined and the merged data match the truth."""
        nxs = self.convert()
        with stock_dials():
            work, f = self.nxmx_to_merged(nxs=nxs, road="by-hand", by_hand=True)
        road_figures("NXmx road, stock DIALS by hand", work, f, self.truth)
        self.assertFalse(f["no_error_model"])
        self.check_merged(work, f)
        stated_as_measured(self, ROAD_ROW.format(r"NXmx file, stock DIALS 3\.12 by hand \(below\)"),
                           road_measured(f))

    def test_cost_of_the_masked_chip_cross(self):
        """The NXmx file as written (the cross masked) against a copy whose cross
        keeps its counts, shared out: reflections lost and partly masked,
        completeness, merged r."""
        nxs = self.convert()
        kept = os.path.join(self.dir, "kept.nxs")
        spread_cross_copy(nxs, kept)
        roads = {"cross masked": self.nxmx_to_merged(nxs=nxs),
                 "cross kept": self.nxmx_to_merged(nxs=kept, road="kept")}
        figures = {name: road_figures(name, *road, self.truth) for name, road in roads.items()}
        cost = cross_cost(roads["cross kept"][0], roads["cross masked"][0], self.truth)
        print("the masked chip cross: {kept} profile-fitted full reflections with the cross "
              "kept, {masked} with it masked; {lost} lost ({lost_centred} of them centred on "
              "the cross); {partly} kept with part of the shoebox on the cross, r against the "
              "truth {partly_r_masked:.4f} (cross kept {partly_r_kept:.4f})".format(**cost))
        masked, kept_road = figures["cross masked"], figures["cross kept"]
        print(f"merged: {masked['merged']['n']} reflections, r {masked['merged']['r']:.4f}, "
              f"completeness {masked['statistics']['completeness']} % with the cross masked; "
              f"{kept_road['merged']['n']}, r {kept_road['merged']['r']:.4f}, "
              f"{kept_road['statistics']['completeness']} % with it kept")
        self.assertGreaterEqual(masked["merged"]["r"], merging.MIN_R)
        self.assertGreaterEqual(masked["merged"]["r"], kept_road["merged"]["r"] - MAX_MERGED_R_LOSS)
        measured = {
            **cost, "lost_percent": 100 * cost["lost"] / cost["kept"],
            "merged_loss_percent": 100 * (1 - masked["merged"]["n"] / kept_road["merged"]["n"]),
            **{f"{key}_{name}": value for key, road in (("masked", masked), ("kept", kept_road))
               for name, value in (("n", road["merged"]["n"]), ("r", road["merged"]["r"]),
                                   ("completeness", road["statistics"]["completeness"]),
                                   ("i_over_sigma", road["i_over_sigma"]),
                                   ("a", road["statistics"]["error_model"][0]))},
        }
        measured["masked"], measured["kept"] = cost["masked"], cost["kept"]
        for pattern in self.CROSS_STATED:
            stated_as_measured(self, pattern, measured)

    # The document's table of what the masked cross costs, and its summary.
    CROSS_STATED = (
        r"\| profile-fitted, fully recorded reflections \| (?P<masked>\d+) \| (?P<kept>\d+) \|",
        r"\| lost to the mask \| (?P<lost>\d+) \((?P<lost_percent>[\d.]+) %\), "
        r"(?P<lost_centred>\d+) of them centred on the cross",
        r"\| kept with part of the shoebox on the cross \| (?P<partly>\d+), r against the truth "
        r"(?P<partly_r_masked>[\d.]+) \| the same \d+: (?P<partly_r_kept>[\d.]+) \|",
        r"\| merged reflections, completeness \| (?P<masked_n>\d+), "
        r"(?P<masked_completeness>[\d.]+) % \| (?P<kept_n>\d+), (?P<kept_completeness>[\d.]+) % \|",
        r"\| merged r against the truth \| (?P<masked_r>[\d.]+) \| (?P<kept_r>[\d.]+) \|",
        r"\| mean merged I/sigma, error model a \| (?P<masked_i_over_sigma>[\d.]+), "
        r"(?P<masked_a>[\d.]+) \| (?P<kept_i_over_sigma>[\d.]+), (?P<kept_a>[\d.]+) \|",
        r"The mask costs (?P<lost_percent>[\d.]+) % of the full reflections and "
        r"(?P<merged_loss_percent>[\d.]+) % of the merged ones",
    )

    def test_missing_frames(self):
        """Raw frames 40, 41 and 70 absent, along the CBF road and the NXmx road: the
        class presents the file as the sweeps that dials.import makes of the CBF
        files (1-39, 42-69, 71-100, each frame at its true angle), the merged data
        of the two roads agree, and no reflection recorded across a gap is
        integrated as fully recorded."""
        raw = os.path.join(self.dir, "raw-missing")
        os.makedirs(raw)
        for path in glob.glob(os.path.join(self.dir, "raw", "frame_value_*.bin")):
            name = os.path.basename(path)
            if int(name[len("frame_value_"):-len(".bin")]) not in MISSING:
                os.symlink(path, os.path.join(raw, name))
        roads = {"CBF road": self.cbf_to_merged(raw, "missing"),
                 "NXmx road": self.nxmx_to_merged("missing", raw=raw)}
        figures = {name: road_figures(name, *road, self.truth) for name, road in roads.items()}
        cbf, nxmx = figures.values()
        sweeps = [e.scan.get_image_range() for e in nxmx["imported"]]
        self.assertEqual(sweeps, [(1, 39), (42, 69), (71, FRAMES)])
        self.assertEqual(sweeps, [e.scan.get_image_range() for e in cbf["imported"]])
        start, width = self.truth["oscillation"]
        for sweep in nxmx["imported"]:
            first = sweep.scan.get_image_range()[0]
            self.assertAlmostEqual(sweep.scan.get_angle_from_image_index(first),
                                   start + (first - 1) * width, places=9)
        spanning = {name: across_a_gap(road[0], MISSING) for name, road in roads.items()}
        for name, (full, partial) in spanning.items():
            print(f"{name}: reflections with 1 % or more of their profile on a missing frame: "
                  f"{full} integrated as fully recorded, {partial} as partials")
        self.assertEqual(spanning["NXmx road"][0], 0)
        self.assertGreater(spanning["NXmx road"][1], 0)
        self.assertLessEqual(abs(nxmx["merged"]["r"] - cbf["merged"]["r"]), MAX_MERGED_R_CHANGE)
        self.check_merged(*roads["NXmx road"],
                          row=r"missing raw frames 40, 41 and 70 of the crystal above "
                              r"\(three sweeps: 1-39, 42-69, 71-100\)")
        measured = {"cbf_" + key: value for key, value in road_measured(cbf).items()}
        measured.update({"nxmx_" + key: value for key, value in road_measured(nxmx).items()})
        measured["partials"] = spanning["NXmx road"][1]
        for pattern in MISSING_STATED:
            stated_as_measured(self, pattern, measured)

    def cbf_to_merged(self, raw, name):
        """The CBF road from the raw frames in `raw`: vexlar -v into cbf-NAME, the
        run described by vexlar-experiment from its log, then the merge tests' road
        in dials-cbf-NAME. Returns the DIALS folder and the figures, the imported
        experiments among them."""
        cbf = os.path.join(self.dir, "cbf-" + name)
        os.makedirs(cbf)
        converted = subprocess.run([os.environ["VEXLAR"], "-v", "-d", raw, "-c", f"1:{FRAMES}",
                                    "-o", os.path.join(cbf, "xtal")], capture_output=True,
                                   check=True)
        log = os.path.join(cbf, "vexlar.log")
        with open(log, "wb") as f:
            f.write(converted.stdout)
        described = command("vexlar-experiment", log, *truth_options(self.truth), cwd=self.dir)
        self.assertEqual(described.returncode, 0, described.stderr)
        work = os.path.join(self.dir, "dials-cbf-" + name)
        images = sorted(glob.glob(os.path.join(cbf, "xtal_*.cbf")))
        f = process(work, images, self.truth, overrides=[])
        merging.integrate(work, f)
        merging.symmetry_scale_merge(work, f)
        from dxtbx.model.experiment_list import ExperimentList

        f["imported"] = ExperimentList.from_file(os.path.join(work, "imported.expt"),
                                               check_format=False)
        return work, f


# The raw frames (numbered from 1) that test_missing_frames leaves out.
MISSING = (40, 41, 70)
# With frames missing, the NXmx road's merged r may differ from the CBF road's on
# the same frames by this much.
MAX_MERGED_R_CHANGE = 0.0005
# The document's table of the two roads with frames missing.
MISSING_STATED = (
    r"\| CBF files, vexlar's CBF class \| three sweeps \| (?P<cbf_a>[\d.]+), (?P<cbf_b>[\d.]+) \| "
    r"(?P<cbf_i_over_sigma>[\d.]+) \| (?P<cbf_r>[\d.]+) \((?P<cbf_n>\d+)\) \|",
    r"\| NXmx file, vexlar's NXmx class \| three sweeps \| (?P<nxmx_a>[\d.]+), (?P<nxmx_b>[\d.]+) \| "
    r"(?P<nxmx_i_over_sigma>[\d.]+) \| (?P<nxmx_r>[\d.]+) \((?P<nxmx_n>\d+)\) \|",
    r"(?P<partials>\d+) reflections with 1 % or more of their profile on a missing frame",
)


def across_a_gap(workdir, missing, least=0.01):
    """(fully recorded, partials): the integrated reflections of workdir's
    integrated.refl of which at least `least` of the rocking profile falls on a frame
    in `missing` (frame numbers from 1), counted apart by whether DIALS takes them as
    fully recorded (partiality above 0.99). The profile is DIALS's: a Gaussian in the
    rotation angle about the reflection's phi of width sigma_m / |zeta|."""
    def ndtr(x):  # the standard normal distribution function
        return 0.5 * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))

    experiments, table = merging.load(workdir, "integrated")
    table = table.select(table.get_flags(table.flags.integrated))
    full = partial = 0
    for index, experiment in enumerate(experiments):
        rows = table.select(table["id"] == index)
        if not len(rows):
            continue
        scan, sigma_m = experiment.scan, experiment.profile.sigma_m(deg=False)
        phi = np.array(rows["xyzcal.mm"])[:, 2]
        width = sigma_m / np.abs(np.array(rows["zeta"]))
        share = np.zeros(len(rows))
        for k in missing:
            # Frame k (from 1) turns from the angle of array index k - 1 to that of k.
            a, b = (scan.get_angle_from_array_index(i, deg=False) for i in (k - 1, k))
            share += ndtr((b - phi) / width) - ndtr((a - phi) / width)
        crosses = share >= least
        fully = np.array(rows["partiality"]) > 0.99
        full += int(np.count_nonzero(crosses & fully))
        partial += int(np.count_nonzero(crosses & ~fully))
    return full, partial


class Summed(NxmxSeries):
    """300 raw frames of 0.1 degrees converted with -s 10: 30 frames of ten
    read-outs, saturating at 118100 counts."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-nxmx-summed-")
        cls.dir, cls.truth = convert(cls.scratch.name, "run", ("--oscillation", "0.1"), (), 300)

    def test_files_of_ten_read_outs(self):
        work, f = self.nxmx_to_merged("s10", "-s", "10")
        panel = f["imported"][0].detector[0]
        self.assertEqual(panel.get_trusted_range(), (-0.5, 118099.5))
        self.assertEqual(f["imported"][0].scan.get_num_images(), 30)
        np.testing.assert_allclose(f["imported"][0].scan.get_oscillation(), (0.0, 1.0), atol=1e-9)
        self.check_merged(work, f, row=r"`-s 10`: 300 raw frames of 0\.1 deg as 30 frames of 1 "
                                      r"deg, trusted up to 118099\.5")


class Bright(NxmxSeries, merging.Bright):
    """The merge tests' bright crystal from the NXmx file; its merged data too must
    match the truth."""

    def described_to_merged(self):
        self.road = super().described_to_merged()
        return self.road

    def test_saturated_reflections_are_flagged_and_left_out_of_scaling(self):
        super().test_saturated_reflections_are_flagged_and_left_out_of_scaling()
        self.check_merged(*self.road, row=r"a bright crystal [^|]*")
        stated_as_measured(
            self, r"(?P<saturated>\d+) saturated pixels in (?P<holding>\d+) integrated "
                  r"reflections, (?P<flagged>\d+) flagged overloaded, none in `scaled\.refl`; "
                  r"integrated r (?P<r>[\d.]+), slope (?P<slope>[\d.]+) \((?P<n>\d+) reflections\)",
            {**self.overloads, **self.road[1]["integrated"]})


class BackwardTurn(NxmxSeries):
    generator_options = ("--oscillation", "-0.25", "--start", "10")

    def test_backward_turn(self):
        work, f = self.nxmx_to_merged()
        imported = f["imported"][0]
        # The forward turn about the reversed axis, from the negated start.
        np.testing.assert_allclose(imported.goniometer.get_rotation_axis(),
                                   [-v for v in self.truth["axis"]], atol=1e-9)
        np.testing.assert_allclose(imported.scan.get_oscillation(), (-10.0, 0.25), atol=1e-9)
        self.check_merged(work, f, row=r"a backward turn [^|]*")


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
        from dxtbx.model.experiment_list import ExperimentList

        work, f = self.nxmx_to_merged()
        imported = ExperimentList.from_file(os.path.join(work, "imported.expt"))[0]
        trusted = imported.imageset.get_mask(0)[0].as_numpy_array()
        # The generator's shadow, by pixel centre; every pixel of it is masked.
        x, y = self.truth["beam_centre_px"]
        dy, dx = np.mgrid[0:trusted.shape[0], 0:trusted.shape[1]] + 0.5 - np.array([[[y]], [[x]]])
        shadow = (dx * dx + dy * dy < 100) | ((dx > 0) & (np.abs(dy) < 3))
        self.assertGreater(int(np.count_nonzero(shadow)), 1000)
        self.assertEqual(int(np.count_nonzero(shadow & trusted)), 0)
        self.check_merged(work, f, row=r"a beam stop and its arm [^|]*")


if __name__ == "__main__":
    unittest.main()
