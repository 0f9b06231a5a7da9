# SPDX-License-Identifier: BSD-3-Clause
"""The session's choice and merge against the truth of simulated sessions.

The merged intensities of merged.mtz are compared, reflection by reflection, with
the true intensities of the generator: each chosen crystal's indexed basis is
brought onto its true basis (lattice.compare), so that the merged indices find their
true reflections whatever setting DIALS chose. What a merge must meet (TruthChecks)
is one function, and the negative controls run it on merges made wrongly on purpose:
one beam centre for the whole session, the other phase merged in, each crystal's own
dials.symmetry output merged. Each must be caught.

The session road (generate, then vexlar-session run) is run once and shared
(session_fixture.session_road); the tetragonal and the erring sessions are made and
processed by their own classes. DIALS's steps use at most 4 processes.
"""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

import intensities
import lattice
import session_fixture as sf

from vexlar.session import merge

# What the merged data of a session must meet.
MIN_COMPLETENESS = 99.0
MIN_R = 0.999
MAX_R_FACTOR = 0.025


def load_merged(out):
    """(crystal of scaled.expt's first sweep, its run's name, merged indices,
    IMEAN) of a merge's OUT."""
    import iotbx.mtz
    from dxtbx.model.experiment_list import ExperimentList

    experiments = ExperimentList.from_file(str(Path(out) / "scaled.expt"), check_format=False)
    arrays = iotbx.mtz.object(str(Path(out) / "merged.mtz")).as_miller_arrays()
    (mean,) = [a for a in arrays if a.info().labels[0] == "IMEAN"]
    return experiments, np.array(mean.indices()), np.array(mean.data())


def owner(experiment) -> str:
    """The run (folder name) a sweep's images come from."""
    path = Path(experiment.imageset.paths()[0])
    return next(p for p in path.parents if p.parent.name == "runs").name


def edge_d(truth) -> float:
    """The resolution (A) of the detector edge nearest the true beam centre (the
    516 x 516 expanded pixels of 55 um)."""
    x, y = truth["beam_centre_px"]
    nearest = min(x, y, 516 - x, 516 - y) * 0.055
    theta = 0.5 * math.atan(nearest / truth["distance_mm"])
    return truth["wavelength"] / (2 * math.sin(theta))


def completeness_to(truth, change, indices, d_min) -> float:
    """Completeness (%) of merged `indices` (reported basis) to `d_min`: the share of
    the truth's reflections to d_min, as orbits of its Laue group, that they hold."""
    from cctbx import crystal, miller, sgtbx
    from cctbx.array_family import flex

    laue = sgtbx.space_group_info(number=intensities.LAUE_GROUP_NUMBER[truth["laue_group"]])
    symmetry = crystal.symmetry(tuple(truth["cell"]), space_group_info=laue)
    true_hkl = intensities.true_indices(change, indices)
    found = miller.set(symmetry, flex.miller_index([tuple(int(v) for v in h) for h in true_hkl]),
                       anomalous_flag=False).map_to_asu().resolution_filter(d_min=d_min)
    complete = miller.build_set(symmetry, anomalous_flag=False, d_min=d_min)
    return 100.0 * len(set(found.indices()) & set(complete.indices())) / complete.size()


def laue_operations(laue: str) -> list[np.ndarray]:
    """The Laue group's rotations (and their inversions) on true real-space axes,
    as integer matrices."""
    from cctbx import sgtbx

    group = sgtbx.space_group_info(number=intensities.LAUE_GROUP_NUMBER[laue]).group()
    return [np.array(op.r().as_double()).reshape(3, 3).round().astype(int) for op in group]


def settings_apart(session, experiments) -> list[str]:
    """The sweeps of `experiments` (scaled.expt) whose setting differs from the first's
    by more than a symmetry operation of the true Laue group: for each, the change of
    basis from its true axes to the scaled ones, compared with the first's."""
    operations = laue_operations(session.laue)
    first = None
    apart = []
    for experiment in experiments:
        name = owner(experiment)
        change = np.array(lattice.compare(session.truth(name)["UB"],
                                          experiment.crystal.get_A())["change_of_basis"])
        if first is None:
            first = change
            continue
        relative = change @ np.linalg.inv(first)
        if not any(np.allclose(relative, op.T) or np.allclose(relative, op) for op in operations):
            apart.append(name)
    return apart


def truth_figures(session, out) -> dict:
    """A merge's figures against the truth: merged r and R, completeness to the edge
    of the worst chosen crystal, the Laue group found, the runs whose setting is not
    the first's, and the outcome (chosen, left out)."""
    experiments, indices, values = load_merged(out)
    first = owner(experiments[0])
    truth = session.truth(first)
    change = lattice.compare(truth["UB"], experiments[0].crystal.get_A())["change_of_basis"]
    compared = intensities.compare(truth, change, indices, values)
    outcome = merge.read_outcome(out)
    d_min = max(edge_d(session.truth(name)) for name in outcome.chosen)
    laue = experiments[0].crystal.get_space_group().build_derived_laue_group().info()
    return {"r": compared["r"], "R": compared["R"], "n": compared["n"],
            "unknown": compared["unknown"], "edge_d": d_min,
            "completeness": completeness_to(truth, change, indices, d_min),
            "laue": str(laue), "laue_number": laue.type().number(),
            "apart": settings_apart(session, experiments),
            "chosen": outcome.chosen, "left_out": outcome.left_out}


def truth_failures(session, figures, crystals_judged=True) -> list[str]:
    """What a merge breaks of what it must meet (empty when it meets it all)."""
    failures = []
    if figures["completeness"] < MIN_COMPLETENESS:
        failures.append(f"completeness to {figures['edge_d']:.2f} A {figures['completeness']:.2f} %")
    if figures["r"] < MIN_R:
        failures.append(f"r {figures['r']:.5f}")
    if figures["R"] > MAX_R_FACTOR:
        failures.append(f"R {figures['R']:.4f}")
    if figures["unknown"]:
        failures.append(f"{figures['unknown']} merged reflections not in the truth")
    if figures["laue_number"] != intensities.LAUE_GROUP_NUMBER[session.laue]:
        failures.append(f"Laue group {figures['laue']}, true {session.laue}")
    if figures["apart"]:
        failures.append("in another setting: " + ", ".join(figures["apart"]))
    if crystals_judged:
        if sorted(figures["chosen"]) != sorted(session.belonging()):
            failures.append(f"chosen {figures['chosen']}, belonging {session.belonging()}")
    return failures


def show(title, figures):
    print(f"--- {title}")
    print(f"merged against the truth: {figures['n']} reflections, r {figures['r']:.5f}, "
          f"R {figures['R']:.4f}; completeness to {figures['edge_d']:.3f} A "
          f"{figures['completeness']:.2f} %; Laue group {figures['laue']}")
    print(f"chosen: {' '.join(figures['chosen'])}; in another setting than the first: "
          f"{' '.join(figures['apart']) or 'none'}")
    for name, reason in figures["left_out"].items():
        print(f"left out {name}: {reason}")


def plain_merge(runs, folder, symmetry="cosym", alone=()):
    """The crystals `runs` and `alone` (IntegratedRun) merged with no choice:
    dials.cosym on `runs` (or, with symmetry="each", every crystal's own
    dials.symmetry output), each of `alone` through its own dials.symmetry (dials.cosym
    drops a crystal whose cell does not fit the others' lattice, saying so in its log
    alone), then dials.scale and dials.merge of them all in `folder`, laid out as a
    merge's OUT (a merge.json naming them all chosen)."""
    folder = Path(folder)
    folder.mkdir(parents=True)
    dials = merge.Dials(folder, 4)
    files = []
    if symmetry == "cosym":
        dials.run("cosym", ["dials.cosym", *[str(p) for r in runs for p in (r.expt, r.refl)],
                            "nproc=4"])
        files = ["symmetrized.expt", "symmetrized.refl"]
    for run in alone if symmetry == "cosym" else [*runs, *alone]:
        dials.run("symmetry", ["dials.symmetry", str(run.expt), str(run.refl),
                               f"output.experiments={run.name}.expt",
                               f"output.reflections={run.name}.refl",
                               f"output.log={run.name}.log", "output.html=None"])
        files += [f"{run.name}.expt", f"{run.name}.refl"]
    dials.run("scale", ["dials.scale", *files])
    dials.run("merge", ["dials.merge", "scaled.expt", "scaled.refl", "output.html=None"])
    (folder / "merge.json").write_text(json.dumps({
        "chosen": [r.name for r in [*runs, *alone]], "left_out": {}, "space_group": "",
        "merged_mtz": "merged.mtz", "scaled_expt": "scaled.expt", "scaled_refl": "scaled.refl",
        "statistics": {}, "completeness_by_crystals": [], "commands": dials.commands,
        "seconds": dials.seconds}))
    return folder


class Rules(unittest.TestCase):
    """The choice's rules on their own, without DIALS's programs."""

    def test_outlier_rule(self):
        tight = {i: 1e-5 * v for i, v in enumerate([1, -2, 0.5, 3, -1, 2, 0, -0.5, 1.5, 1])}
        cases = [
            ("one crystal far off", {**tight, 10: -0.008}, {10}),
            ("all within noise, however tight", tight, set()),
            ("a wide spread, one a little lower", {i: 0.004 * v for i, v in
                                                   enumerate([1, -1, 0.5, -0.6, 0.2, -1.4])}, set()),
            ("off, but above the floor", {**tight, 10: -0.0004}, set()),
            ("two far off", {**tight, 10: -0.008, 11: -0.003}, {10, 11}),
        ]
        for title, deltas, expected in cases:
            with self.subTest(title):
                self.assertEqual(merge.outlier_sweeps(deltas), expected)
        # DIALS's own cut-off (mean - 4 standard deviations) flags none of them.
        for title, deltas, _ in cases:
            values = np.array(list(deltas.values()))
            self.assertFalse((values < values.mean() - 4 * values.std()).any(), title)

    def test_clustering_threshold_parts_the_other_phase_only(self):
        cells = [sf.MONOCLINIC] * 5 + [sf.OTHER_PHASE]
        threshold = merge.clustering_threshold(cells)
        a, b, c, al, be, ga = sf.MONOCLINIC
        near = (a * 1.003, b * 0.998, c * 1.002, al, be + 0.2, ga)
        self.assertLess(merge.cell_distance(sf.MONOCLINIC, near), threshold)
        self.assertGreater(merge.cell_distance(sf.MONOCLINIC, sf.OTHER_PHASE), threshold)
        # dials.cluster_unit_cell's default threshold would group them.
        self.assertLess(merge.cell_distance(sf.MONOCLINIC, sf.OTHER_PHASE), 5000)
        self.assertEqual(merge.typical_cell(cells), sf.MONOCLINIC)

    def test_merge_job_refuses_a_bad_spec(self):
        with tempfile.TemporaryDirectory(prefix="vexlar-merge-spec-") as scratch:
            cases = [("not-there.json", None, "not-there.json: No such file or directory"),
                     ("text.json", "[1, 2", "text.json: not JSON"),
                     ("no-out.json", {"nproc": 4, "runs": []}, "key 'out'"),
                     ("bad-run.json", {"out": scratch, "nproc": 4, "runs": [{"name": "a"}]},
                      "key 'runs[0]'")]
            for name, content, said in cases:
                with self.subTest(name):
                    path = os.path.join(scratch, name)
                    if content is not None:
                        with open(path, "w") as f:
                            f.write(content if isinstance(content, str) else json.dumps(content))
                    done = subprocess.run([sys.executable, "-m", "vexlar.session.merge_job", path],
                                          capture_output=True, text=True)
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stdout, "")
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(said, done.stderr)


class AllOrNothing(unittest.TestCase):
    def test_a_failed_merge_leaves_the_last_one_shown(self):
        """A merge whose step fails changes none of the files of the last merge; the
        job records the failure in merge.json, with the step and the reason."""
        with tempfile.TemporaryDirectory(prefix="vexlar-merge-fails-") as scratch:
            out = Path(scratch) / "out"
            last = out / "merge.d" / "merge-last"
            last.mkdir(parents=True)
            for name in merge.SHOWN:
                (last / name).write_text(f"last {name}\n")
            merge._show(out, last)
            missing = [{"name": n, "expt": f"{scratch}/{n}.expt", "refl": f"{scratch}/{n}.refl",
                        "cell": list(sf.MONOCLINIC)} for n in ("a", "b")]
            spec = Path(scratch) / "spec.json"
            spec.write_text(json.dumps({"out": str(out), "nproc": 1, "runs": missing,
                                        "failed": {"c": "index: no lattice"}}))
            done = subprocess.run([sys.executable, "-m", "vexlar.session.merge_job", str(spec)],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            record = json.loads((out / "merge.json").read_text())
            self.assertEqual((record["ok"], record["step"]), (False, "read"))
            self.assertIn("a.expt: No such file or directory", record["reason"])
            self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
            self.assertEqual(record["left_out"], {"c": "index: no lattice"})
            self.assertEqual(sorted(os.listdir(out / "merge.d")), ["merge-last"])
            for name in merge.SHOWN[:-1]:
                self.assertEqual((out / name).read_text(), f"last {name}\n")


class Road(unittest.TestCase):
    def test_session_road_is_made(self):
        """The shared road, made anew: generate, then vexlar-session run."""
        road = sf.session_road(fresh=True)
        self.assertTrue((road.out / "merged.mtz").is_file())


class RoadCleanup(unittest.TestCase):
    def test_session_road_is_removed(self):
        sf.remove_session_road()
        self.assertFalse(os.path.exists(sf.road_folder()))


class MonoclinicSession(unittest.TestCase):
    """The shared session road: the issue's monoclinic session through vexlar-session."""

    @classmethod
    def setUpClass(cls):
        cls.road = sf.session_road()
        cls.session = cls.road.session
        cls.figures = truth_figures(cls.session, cls.road.out)
        show("session through vexlar-session", cls.figures)
        cls.outcome = merge.read_outcome(cls.road.out)

    def test_merged_data_meet_the_truth(self):
        self.assertEqual(truth_failures(self.session, self.figures), [])
        print("completeness as crystals are added: " + ", ".join(
            f"{n} {c:.1f} %" for n, c in self.outcome.completeness_by_crystals))
        print("merge times: " + ", ".join(f"{k} {v:.1f} s" for k, v in self.outcome.seconds.items()))

    def test_every_crystal_left_out_is_named_with_its_reason(self):
        left_out = self.outcome.left_out
        expected = {c.name: c.kind for c in self.session.crystals if not c.belongs()}
        self.assertEqual(sorted(left_out), sorted(expected))
        for name, kind in expected.items():
            with self.subTest(name, kind=kind):
                reason = left_out[name]
                if kind == sf.OTHER:
                    self.assertTrue(reason.startswith("cell "), reason)
                elif kind == sf.OUTLIER:
                    self.assertTrue(reason.startswith("outlier: Delta CC1/2"), reason)
                else:
                    self.assertIn("index", reason)

    def test_xscale_and_xia2_name_the_chosen_runs(self):
        text = (self.road.out / "XSCALE.INP").read_text()
        inputs = [line.split("=", 1)[1].split("!")[0].strip() for line in text.splitlines()
                  if line.startswith("INPUT_FILE=")]
        self.assertEqual(inputs, [f"runs/{n}/XDS_ASCII.HKL" for n in self.outcome.chosen])
        self.assertIn("SPACE_GROUP_NUMBER=3\n", text)
        line = self.outcome.xia2_multiplex
        self.assertEqual(line[0], "xia2.multiplex")
        self.assertEqual([Path(p).parent.parent.name if Path(p).parent.name == "dials"
                          else Path(p).parent.name for p in line[1:-1:2]], self.outcome.chosen)

    def test_merged_files_switch_together(self):
        out = self.road.out
        target = os.readlink(out / "merge")
        for name in merge.SHOWN:
            with self.subTest(name):
                self.assertEqual(os.readlink(out / name), os.path.join("merge", name))
                self.assertTrue((out / target / name).is_file())
        self.assertEqual(os.listdir(out / "merge.d"), [os.path.basename(target)])

    def test_one_beam_centre_for_the_session_is_caught(self):
        """The crystal farthest from the session's beam centre processed with that
        one centre (as a profile with one beam centre would), merged with the rest."""
        far = max((c for c in self.session.crystals if c.belongs()),
                  key=lambda c: math.dist(c.beam, sf.BEAM))
        self.assertGreater(math.dist(far.beam, sf.BEAM), 7)
        with tempfile.TemporaryDirectory(prefix="vexlar-one-beam-") as scratch:
            road = sf.run_road(self.session, far.name, os.path.join(scratch, "runs"), nproc=4,
                               beam=sf.BEAM)
            runs = [r for r in self.road.integrated_runs() if r.name != far.name]
            if road["ok"]:
                runs.append(merge.IntegratedRun(far.name, Path(road["expt"]), Path(road["refl"]),
                                                sf.integrated_cell(road["expt"])))
            out = Path(scratch) / "out"
            merge.merge_session(runs, out, 4)
            figures = truth_figures(self.session, out)
            show("one beam centre for the session", figures)
            self.assertNotEqual(truth_failures(self.session, figures), [])

    def test_other_phase_merged_in_is_caught(self):
        runs = self.road.integrated_runs()
        belonging = set(self.session.belonging())
        other = [c.name for c in self.session.crystals if c.kind == sf.OTHER]
        with tempfile.TemporaryDirectory(prefix="vexlar-other-phase-") as scratch:
            out = plain_merge([r for r in runs if r.name in belonging], Path(scratch) / "out",
                              alone=[r for r in runs if r.name in other])
            figures = truth_figures(self.session, out)
            show("the other phase merged in", figures)
            experiments, _, _ = load_merged(out)
            self.assertTrue(set(other) <= {owner(e) for e in experiments})
            self.assertNotEqual(truth_failures(self.session, figures, crystals_judged=False), [])


class TetragonalSession(unittest.TestCase):
    """Twelve 4/m crystals, each indexable in two settings."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-tetragonal-")
        cls.road = sf.process_session(cls.scratch.name, sf.tetragonal_crystals())
        cls.session = cls.road.session

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_one_consistent_setting_and_the_truth(self):
        figures = truth_figures(self.session, self.road.out)
        show("tetragonal session", figures)
        outcome = merge.read_outcome(self.road.out)
        print("dials.cosym's reindexing: " + ", ".join(f"{k} {v}" for k, v in
                                                    outcome.reindexing.items()))
        self.assertEqual(truth_failures(self.session, figures), [])
        self.assertGreater(len(set(outcome.reindexing.values())), 1, "no crystal was reindexed")

    def test_each_crystals_own_symmetry_merged_is_caught(self):
        with tempfile.TemporaryDirectory(prefix="vexlar-each-symmetry-") as scratch:
            out = plain_merge(self.road.integrated_runs(), Path(scratch) / "out", symmetry="each")
            figures = truth_figures(self.session, out)
            show("each crystal's own dials.symmetry, merged", figures)
            self.assertNotEqual(truth_failures(self.session, figures), [])


def true_asu(truth, change, indices) -> list[tuple[int, int, int]]:
    """Reported `indices` as the true reflections they are, each named by the
    representative of its orbit under the true Laue group."""
    from cctbx import crystal, miller, sgtbx
    from cctbx.array_family import flex

    laue = sgtbx.space_group_info(number=intensities.LAUE_GROUP_NUMBER[truth["laue_group"]])
    symmetry = crystal.symmetry(tuple(truth["cell"]), space_group_info=laue)
    hkl = flex.miller_index([tuple(int(v) for v in h)
                             for h in intensities.true_indices(change, indices)])
    return list(miller.set(symmetry, hkl, anomalous_flag=False).map_to_asu().indices())


def single_crystal_intensities(out, session) -> dict:
    """Each chosen crystal's own scaled intensities, averaged over its symmetry mates:
    {run: {true orbit representative: intensity}} from OUT/scaled.refl."""
    from dials.array_family import flex
    from dxtbx.model.experiment_list import ExperimentList

    experiments = ExperimentList.from_file(str(Path(out) / "scaled.expt"), check_format=False)
    table = flex.reflection_table.from_file(str(Path(out) / "scaled.refl"))
    table = table.select(~table.get_flags(table.flags.bad_for_scaling, all=False)
                         & (table["inverse_scale_factor"] > 0))
    sums: dict = {}
    for i, experiment in enumerate(experiments):
        name = owner(experiment)
        truth = session.truth(name)
        change = lattice.compare(truth["UB"], experiment.crystal.get_A())["change_of_basis"]
        picked = table.select(table["id"] == i)
        values = np.array(picked["intensity.scale.value"]) / np.array(
            picked["inverse_scale_factor"])
        for hkl, value in zip(true_asu(truth, change, picked["miller_index"]), values):
            total = sums.setdefault(name, {}).setdefault(hkl, [0.0, 0])
            total[0] += value
            total[1] += 1
    return {name: {hkl: s / n for hkl, (s, n) in table_.items()} for name, table_ in sums.items()}


class ErringSession(unittest.TestCase):
    """Eight crystals with a 30 % random error on every recorded reflection."""

    def test_merged_data_are_closer_to_the_truth_than_any_one_crystal(self):
        with tempfile.TemporaryDirectory(prefix="vexlar-erring-") as scratch:
            road = sf.process_session(scratch, sf.erring_crystals())
            session = road.session
            experiments, indices, values = load_merged(road.out)
            truth = session.truth(owner(experiments[0]))
            change = lattice.compare(truth["UB"], experiments[0].crystal.get_A())[
                "change_of_basis"]
            merged = dict(zip(true_asu(truth, change, indices), values))
            identity = np.eye(3, dtype=int)
            for name, own in sorted(single_crystal_intensities(road.out, session).items()):
                with self.subTest(name):
                    shared = [hkl for hkl in own if hkl in merged]
                    alone = intensities.compare(truth, identity, shared, [own[h] for h in shared])
                    together = intensities.compare(truth, identity, shared,
                                                   [merged[h] for h in shared])
                    print(f"{name}: on its {alone['n']} reflections alone r {alone['r']:.4f} "
                          f"R {alone['R']:.4f}, merged r {together['r']:.4f} "
                          f"R {together['R']:.4f}")
                    self.assertGreater(len(shared), 0.9 * len(own))
                    self.assertLess(together["R"], alone["R"])
                    self.assertGreater(together["r"], alone["r"])


if __name__ == "__main__":
    unittest.main()
