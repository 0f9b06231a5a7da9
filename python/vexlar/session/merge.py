# SPDX-License-Identifier: BSD-3-Clause
"""Choosing the crystals of a session that belong together and merging them with
DIALS's own multi-crystal tools.

The choice, in the order DIALS needs it:
1. Cells. dials.cluster_unit_cell groups the runs' cells (the distance between
   Niggli cells of Andrews and Bernstein, in A^2). At its default threshold (5000)
   a crystal of another phase, a few per cent off in its edges, joins the rest; the
   crystals of one phase, their distance fixed to one camera-length calibration,
   lie within a fraction of a per cent of each other. The threshold is therefore
   the distance of the session's typical cell (the medoid of the runs' cells) from
   the same cell 1 % larger in every edge: scale-free, well above the scatter of
   one phase (0.01-0.3 % in edge) and well below another phase's (3-6 %). The
   cluster holding the most runs is the session's; every other run is left out
   with its cell. DIALS 3.12's dials.cosym clusters too but ignores its own
   threshold (it only drops a crystal whose cell does not fit the others'
   lattice, and says so in its log alone), so the choice by cell is made here,
   before it.
2. Symmetry. dials.cosym on the chosen runs together finds the Laue group and
   reindexes every sweep into one consistent setting, which a lattice of higher
   symmetry than its Laue group (a tetragonal 4/m crystal, indexable as (h, k, l)
   or (k, h, -l)) needs; each crystal's own dials.symmetry would leave some sweeps
   in the other setting.
3. Outliers. dials.compute_delta_cchalf gives each sweep's Delta CC1/2 (CC1/2 of
   all minus CC1/2 without the sweep: negative when the sweep makes the data
   worse). DIALS's own cut-off (4 standard deviations below the mean) removes
   nothing in a session of ten or twenty crystals: one outlier inflates the very
   standard deviation it is measured in, and n points never reach more than
   (n - 1) / sqrt(n) standard deviations. The rule here uses the robust spread: a
   crystal is left out when a sweep of it lies more than OUTLIER_Z robust standard
   deviations (1.4826 x the median absolute deviation) below the median Delta
   CC1/2 and below -OUTLIER_FLOOR (leaving it out raises CC1/2 by at least 0.0005),
   so that crystals that agree to within noise are never cut, however tight that
   noise is. Delta CC1/2 is taken to the detector edge's resolution, where every
   crystal records whole circles of reflections (beyond it, in the corners, a few
   partly recorded reflections of one crystal would weigh as much as all of
   another's). The worst crystal flagged is left out and the rule is applied again
   to the rest, one crystal at a time, as an outlier drags the median of the
   others. The rule is applied to a quick scaling (one scale and B factor a
   sweep, dials.scale model=KB), enough to compare the crystals, so that the full
   model is fitted once, to the crystals kept (in the tests' session the merge
   takes 44 s so, 68 s with the full model fitted before and after the outlier is
   left out).
4. Scaling: dials.scale (its full model, without the final full-matrix round: see
   FULL_MATRIX) on all the sweeps kept, at once.
5. dials.merge writes merged.mtz.

Every DIALS program is called in one place (`Dials.run`), its arguments a list,
and recorded with its time. The outputs appear all or nothing: everything is made
in a new folder OUT/merge.d/NAME, and the one link OUT/merge is switched to it by a
rename; OUT/merged.mtz, scaled.expt, scaled.refl, XSCALE.INP and merge.json are
links through OUT/merge, so a reader sees the old merge or the new one, never a
mixture.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path

from vexlar.output import pending_file

# The clustering threshold's cell tolerance: 1 % in every edge (see above).
CELL_TOLERANCE = 0.01
# The outlier rule (see above).
OUTLIER_Z = 3.0
OUTLIER_FLOOR = 0.0005
# dials.scale ends with a full-matrix round whose only use is the scale factors' own
# standard errors; over a session's many thousands of reflections they move I/sigma
# by 0.3 % and take four fifths of the scaling's time (54 s of 67 s for the twelve
# crystals of the tests' session), most of the merge's.
FULL_MATRIX = "full_matrix=False"
# The files of a merge that OUT shows, each a link through OUT/merge.
SHOWN = ("merged.mtz", "scaled.expt", "scaled.refl", "XSCALE.INP", "merge.json")


@dataclass(frozen=True)
class IntegratedRun:
    """integrated.expt/.refl of one run after dials.integrate (in P 1 or its own
    lattice), one or more sweeps of one crystal, its cell, and its XDS.INP if it has
    one (XDS, run there, writes XDS_ASCII.HKL beside it)."""

    name: str
    expt: Path
    refl: Path
    cell: tuple[float, ...]
    xds_inp: Path | None = None


@dataclass(frozen=True)
class MergeOutcome:
    """What a merge chose and made. `left_out` names every crystal given to the
    merge that is not in it, with the reason; `statistics` holds the overall and
    per-shell figures; `completeness_by_crystals` the completeness to the detector
    edge's resolution as the chosen crystals are added one by one."""

    chosen: list[str]
    left_out: dict[str, str]
    space_group: str
    merged_mtz: Path
    scaled_expt: Path
    scaled_refl: Path
    statistics: dict
    completeness_by_crystals: list[tuple[int, float]]
    commands: list[list[str]]
    seconds: dict[str, float]
    reindexing: dict[str, str] = field(default_factory=dict)
    xia2_multiplex: list[str] = field(default_factory=list)


class MergeFailed(Exception):
    """A step of the merge could not be done: the step and the reason."""

    def __init__(self, step: str, reason: str):
        super().__init__(f"{step}: {reason}")
        self.step = step
        self.reason = reason


class Dials:
    """Runs DIALS's programs in one folder, each call recorded with its time."""

    def __init__(self, folder: Path, nproc: int):
        self.folder = folder
        self.nproc = nproc
        self.commands: list[list[str]] = []
        self.seconds: dict[str, float] = {}

    def run(self, step: str, argv: list[str]) -> str:
        """Runs `argv` in the folder, recording it and adding its wall time under
        `step`; returns its standard output. Raises MergeFailed with the program's
        last line of output when it fails or cannot be started."""
        self.commands.append(list(argv))
        start = time.monotonic()
        try:
            done = subprocess.run(argv, cwd=self.folder, capture_output=True, text=True)
        except OSError as error:
            raise MergeFailed(step, f"cannot run {argv[0]}: {error.strerror}") from None
        finally:
            self.seconds[step] = self.seconds.get(step, 0.0) + time.monotonic() - start
        if done.returncode != 0:
            lines = [line.strip() for line in (done.stderr + "\n" + done.stdout).splitlines()
                     if line.strip()]
            raise MergeFailed(step, f"{argv[0]} failed: {lines[-1] if lines else done.returncode}")
        return done.stdout


def _experiments(path):
    from dxtbx.model.experiment_list import ExperimentList

    return ExperimentList.from_file(str(path), check_format=False)


def g6(cell) -> list[float]:
    """The G6 vector of a unit cell's Niggli cell (a^2, b^2, c^2, 2bc cos alpha,
    2ac cos beta, 2ab cos gamma), as dials.cluster_unit_cell compares them."""
    from cctbx import uctbx

    aa, bb, cc, ab, ac, bc = uctbx.unit_cell(tuple(cell)).niggli_cell().metrical_matrix()
    return [aa, bb, cc, 2 * bc, 2 * ac, 2 * ab]


def cell_distance(first, second) -> float:
    """dials.cluster_unit_cell's distance between two cells (NCDist of their G6)."""
    from cctbx.uctbx.determine_unit_cell import NCDist

    return float(NCDist(g6(first), g6(second)))


def typical_cell(cells: list[tuple[float, ...]]) -> tuple[float, ...]:
    """The medoid of `cells`: the one with the least summed distance to the others,
    a real cell of the majority however the rest scatter."""
    return min(cells, key=lambda c: sum(cell_distance(c, other) for other in cells))


def clustering_threshold(cells: list[tuple[float, ...]], tolerance=CELL_TOLERANCE) -> float:
    """The threshold for dials.cluster_unit_cell: the distance of the typical cell
    from itself with every edge `tolerance` longer."""
    a, b, c, alpha, beta, gamma = typical_cell(cells)
    grown = (a * (1 + tolerance), b * (1 + tolerance), c * (1 + tolerance), alpha, beta, gamma)
    return cell_distance((a, b, c, alpha, beta, gamma), grown)


def outlier_sweeps(delta_cc_half: dict[int, float], z=OUTLIER_Z, floor=OUTLIER_FLOOR) -> set[int]:
    """The sweeps (keys) that the outlier rule leaves out, given each sweep's Delta
    CC1/2 (as a fraction)."""
    values = sorted(delta_cc_half.values())
    if len(values) < 3:
        return set()
    median = _median(values)
    spread = 1.4826 * _median([abs(v - median) for v in values])
    return {k for k, v in delta_cc_half.items()
            if v < -floor and v < median - z * spread}


def _median(values):
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 2] if n % 2 else 0.5 * (ordered[n // 2 - 1] + ordered[n // 2])


def _cell_text(cell) -> str:
    return ", ".join(f"{v:.2f}" for v in cell)


def edge_resolution(experiments) -> float:
    """The resolution (A) of the detector edge nearest the beam: the largest d of
    the points of the panels' edges nearest the beam centre, the worst over the
    experiments; to this resolution the whole circle of reflections is on the
    detector."""
    worst = 0.0
    for experiment in experiments:
        beam = experiment.beam
        for panel in experiment.detector:
            width, height = panel.get_image_size()
            fast, slow = panel.get_beam_centre_px(beam.get_s0())
            points = [(0.0, min(max(slow, 0), height)), (float(width), min(max(slow, 0), height)),
                      (min(max(fast, 0), width), 0.0), (min(max(fast, 0), width), float(height))]
            worst = max(worst, max(panel.get_resolution_at_pixel(beam.get_s0(), p)
                                   for p in points))
    return worst


def _merged_array(mtz: Path):
    import iotbx.mtz

    arrays = iotbx.mtz.object(str(mtz)).as_miller_arrays()
    (mean,) = [a for a in arrays if a.info().labels[0] == "IMEAN"]
    return mean


def _scale_log_figures(log: Path) -> dict:
    """Overall figures of dials.scale's summary table (the last column)."""
    figures = {}
    text = log.read_text()
    for key, label in (("d_min", "High resolution limit"), ("d_max", "Low resolution limit"),
                       ("completeness", "Completeness"), ("multiplicity", "Multiplicity"),
                       ("i_over_sigma", "I/sigma"), ("cc_half", "CC half")):
        found = re.findall(rf"^{re.escape(label)}\s+\S+\s+\S+\s+\S+\s+(\S+)\s*$", text, re.M)
        if found:
            figures[key] = float(found[-1])
    return figures


def statistics(merged_mtz: Path, scaled_expt: Path, scale_log: Path, shells: int = 10) -> dict:
    """Overall figures (dials.scale's), the edge's resolution, the completeness of
    the merged data to it, and per resolution shell to it: completeness, mean
    I/sigma and number of reflections."""
    from cctbx import miller

    mean = _merged_array(merged_mtz)
    edge = edge_resolution(_experiments(scaled_expt))
    to_edge = mean.resolution_filter(d_min=edge)
    complete = miller.build_set(mean.crystal_symmetry(), anomalous_flag=False, d_min=edge)
    figures = _scale_log_figures(scale_log)
    figures["edge_d"] = edge
    figures["completeness_to_edge"] = 100.0 * to_edge.size() / complete.size()
    complete.setup_binner(n_bins=shells)
    to_edge.use_binning(complete.binner())
    table = []
    for i in complete.binner().range_used():
        low, high = complete.binner().bin_d_range(i)
        expected = complete.binner().counts_complete()[i]
        found = to_edge.select(to_edge.binner().selection(i))
        ratio = found.data() / found.sigmas() if found.size() else None
        table.append({"d_max": low, "d_min": high, "reflections": found.size(),
                      "completeness": 100.0 * found.size() / max(expected, 1),
                      "i_over_sigma": float(sum(ratio) / len(ratio)) if ratio else 0.0})
    figures["shells"] = table
    return figures


def completeness_as_added(scaled_expt: Path, scaled_refl: Path, order: list[str],
                          owners: dict[str, str], d_min: float) -> list[tuple[int, float]]:
    """Completeness (%) to `d_min` of the scaled reflections of the first 1, 2, ...
    crystals of `order` (run names; `owners` maps experiment identifiers to them)."""
    from cctbx import crystal, miller
    from dials.array_family import flex

    experiments = _experiments(scaled_expt)
    table = flex.reflection_table.from_file(str(scaled_refl))
    table = table.select(~table.get_flags(table.flags.bad_for_scaling, all=False))
    symmetry = crystal.symmetry(experiments[0].crystal.get_unit_cell(),
                                space_group=experiments[0].crystal.get_space_group())
    complete = miller.build_set(symmetry, anomalous_flag=False, d_min=d_min)
    wanted = set(complete.indices())
    seen: set = set()
    curve = []
    ids = table["id"]
    for count, name in enumerate(order, start=1):
        for i, experiment in enumerate(experiments):
            if owners.get(experiment.identifier) != name:
                continue
            picked = table.select(ids == i)
            indices = miller.set(symmetry, picked["miller_index"], anomalous_flag=False)
            seen.update(set(indices.map_to_asu().indices()) & wanted)
        curve.append((count, 100.0 * len(seen) / len(wanted)))
    return curve


def xscale_inp(chosen: list[str], space_group_number: int, cell, reindexing: dict,
               hkl_files: dict[str, str]) -> str:
    """XSCALE.INP over the chosen runs' XDS outputs, `hkl_files` naming each run's
    XDS_ASCII.HKL as XDS makes it beside the run's XDS.INP (relative to OUT, where
    XSCALE is run; runs/NAME/XDS_ASCII.HKL for a run without one). Each file's
    setting is the one its CORRECT step chose; dials.cosym's reindexing of each run
    is stated beside it, for runs whose lattice allows more than one indexing."""
    lines = ["! XSCALE.INP of vexlar-session: the runs merged into merged.mtz",
             "! beside each file: dials.cosym's reindexing of DIALS's own indexing of the",
             "! run; where XDS's CORRECT indexed a run otherwise, give XSCALE its REIDX",
             "OUTPUT_FILE=merged.ahkl",
             f"SPACE_GROUP_NUMBER={space_group_number}",
             "UNIT_CELL_CONSTANTS= " + " ".join(f"{v:.3f}" for v in cell),
             "FRIEDEL'S_LAW=TRUE"]
    for name in chosen:
        lines.append(f"INPUT_FILE={hkl_files.get(name, f'runs/{name}/XDS_ASCII.HKL')}"
                     + (f"  ! dials.cosym: {reindexing[name]}" if name in reindexing else ""))
    return "\n".join(lines) + "\n"


def xia2_multiplex_line(chosen: list[IntegratedRun], space_group: str) -> list[str]:
    """The xia2.multiplex command over the chosen runs' integrated files (xia2 is not
    in Debian; for users who have it)."""
    argv = ["xia2.multiplex"]
    for run in chosen:
        argv += [str(run.expt), str(run.refl)]
    return argv + [f"symmetry.space_group={space_group.replace(' ', '')}"]


def _owners(runs: list[IntegratedRun]) -> dict[str, str]:
    """Experiment identifier -> run name, for every sweep of every run. Raises
    MergeFailed when a run's integrated.expt cannot be read."""
    owners = {}
    for run in runs:
        try:
            experiments = _experiments(run.expt)
        except OSError as error:
            raise MergeFailed("read", f"{run.name}: {run.expt}: {error.strerror}") from None
        except Exception as error:  # dxtbx's readers raise what their parsers raise
            raise MergeFailed("read", f"{run.name}: {run.expt}: {error}") from None
        for experiment in experiments:
            owners[experiment.identifier] = run.name
    return owners


def _clusters(folder: Path) -> list[list[str]]:
    """The experiment identifiers of each cluster_N.expt that
    dials.cluster_unit_cell wrote."""
    found = []
    for path in sorted(folder.glob("cluster_*.expt")):
        found.append([e.identifier for e in _experiments(path)])
        path.unlink()
        path.with_suffix(".refl").unlink(missing_ok=True)
    return found


def _delta_cc_half(table: Path) -> dict[int, float]:
    """Sweep index -> Delta CC1/2 (a fraction) of dials.compute_delta_cchalf's table."""
    values = {}
    for line in table.read_text().splitlines():
        parts = line.split()
        if len(parts) == 2:
            values[int(parts[0])] = float(parts[1])
    return values


def _reindexing(cosym_log: str, identifiers: list[str], owners: dict[str, str]) -> dict:
    """Run name -> the reindexing operators dials.cosym applied to its sweeps."""
    found: dict[str, set] = {}
    section = cosym_log.split("Reindexing operators:")[-1]
    for op, members in re.findall(r"^(\S+): \[([\d, ]*)\]", section, re.M):
        for index in (int(i) for i in members.split(",") if i.strip()):
            if index < len(identifiers):
                found.setdefault(owners[identifiers[index]], set()).add(op)
    return {name: " ".join(sorted(ops)) for name, ops in found.items()}


def _without(folder: Path, source: str, names: set[str], owners: dict[str, str]) -> str:
    """Writes the scaled sweeps of `source` (.expt/.refl in `folder`) whose runs are
    not in `names` as "outliers.expt/.refl"; returns that stem."""
    from dials.array_family import flex
    from dials.util.multi_dataset_handling import select_datasets_on_identifiers

    experiments = _experiments(folder / f"{source}.expt")
    table = flex.reflection_table.from_file(str(folder / f"{source}.refl"))
    keep = [e.identifier for e in experiments if owners[e.identifier] not in names]
    experiments, (table,) = select_datasets_on_identifiers(experiments, [table],
                                                           use_datasets=keep)
    experiments.as_file(str(folder / "outliers.expt"))
    table.as_file(str(folder / "outliers.refl"))
    return "outliers"


def drop_outliers(dials: Dials, owners: dict[str, str], left_out: dict[str, str],
                  d_min: float) -> set[str]:
    """The outlier rule on the quick scaling's output in the folder (quick.expt,
    quick.refl), one crystal at a time: Delta CC1/2 of every sweep to `d_min`, the worst crystal that the rule flags left
    out (added to `left_out` with its figures), and again without it, until the
    rule flags none; the scaling is not redone in between (Delta CC1/2 compares the
    sweeps as scaled together). Returns the names of the crystals left out."""
    folder = dials.folder
    dropped: set[str] = set()
    source = "quick"
    while True:
        dials.run("delta_cc_half", ["dials.compute_delta_cchalf", f"{source}.expt",
                                    f"{source}.refl", "output.experiments=delta_cc_half.expt",
                                    "output.reflections=delta_cc_half.refl",
                                    f"output.table=delta_cchalf_{len(dropped)}.dat",
                                    f"dmin={d_min:.4f}"])
        for name in ("delta_cc_half.expt", "delta_cc_half.refl"):
            (folder / name).unlink(missing_ok=True)
        ids = [e.identifier for e in _experiments(folder / f"{source}.expt")]
        deltas = _delta_cc_half(folder / f"delta_cchalf_{len(dropped)}.dat")
        flagged = outlier_sweeps(deltas)
        if not flagged or len({owners[i] for i in ids}) - 1 < 2:
            break
        worst = min(flagged, key=deltas.get)
        name = owners[ids[worst]]
        left_out[name] = (f"outlier: Delta CC1/2 {deltas[worst]:+.4f}, more than {OUTLIER_Z:g} "
                          f"robust standard deviations below the median "
                          f"{_median(list(deltas.values())):+.4f} of the crystals still in, "
                          f"and below {-OUTLIER_FLOOR:g}")
        dropped.add(name)
        source = _without(folder, "quick", dropped, owners)
    for name in ("outliers.expt", "outliers.refl"):
        (folder / name).unlink(missing_ok=True)
    return dropped


def merge_session(runs: list[IntegratedRun], out: Path, nproc: int,
                  failed: dict[str, str] | None = None) -> MergeOutcome:
    """Chooses among `runs` (see the module's docstring) and merges them into OUT,
    all or nothing; `failed` names runs that never reached integration, with their
    reasons, for the outcome's left_out. Raises MergeFailed when a step fails or no
    two crystals are left (nothing in OUT is changed then)."""
    out = Path(out)
    store = out / "merge.d"
    store.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="merge-", dir=store))
    try:
        outcome = _merge_in(runs, work, nproc, dict(failed or {}))
        _show(out, work)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    return _located(outcome, out)


def _located(outcome: MergeOutcome, out: Path) -> MergeOutcome:
    d = asdict(outcome)
    d.update(merged_mtz=out / "merged.mtz", scaled_expt=out / "scaled.expt",
             scaled_refl=out / "scaled.refl",
             completeness_by_crystals=[tuple(p) for p in outcome.completeness_by_crystals])
    return MergeOutcome(**d)


def _show(out: Path, work: Path) -> None:
    """Points OUT/merge at the finished folder `work` by one rename (the links of
    SHOWN go through it), then removes the merge folders no longer shown."""
    for name in SHOWN:
        link = out / name
        if not link.is_symlink():
            temporary = out / f".{name}.link"
            temporary.unlink(missing_ok=True)
            temporary.symlink_to(os.path.join("merge", name))
            os.replace(temporary, link)
    temporary = out / ".merge.link"
    temporary.unlink(missing_ok=True)
    temporary.symlink_to(os.path.join("merge.d", work.name))
    os.replace(temporary, out / "merge")
    directory = os.open(out, os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)
    for old in work.parent.iterdir():
        if old != work:
            shutil.rmtree(old, ignore_errors=True)


def _merge_in(runs: list[IntegratedRun], work: Path, nproc: int, left_out: dict) -> MergeOutcome:
    dials = Dials(work, nproc)
    owners = _owners(runs)
    by_name = {run.name: run for run in runs}
    if len(runs) < 2:
        raise MergeFailed("choose", f"{len(runs)} integrated run(s): a merge needs two")

    # 1. Cells.
    threshold = clustering_threshold([tuple(run.cell) for run in runs])
    files = [str(p) for run in runs for p in (run.expt, run.refl)]
    dials.run("cluster_unit_cell", ["dials.cluster_unit_cell", *files, f"threshold={threshold:.4f}",
                                    "output.clusters=True"])
    clusters = [{owners[i] for i in ids} for ids in _clusters(work)]
    main = max(clusters, key=lambda names: (len(names), sorted(names))) if clusters else set()
    typical = typical_cell([tuple(by_name[n].cell) for n in main] or [tuple(runs[0].cell)])
    for run in runs:
        if run.name not in main:
            distance = cell_distance(run.cell, typical)
            left_out[run.name] = (f"cell {_cell_text(run.cell)} lies {distance:.1f} A^2 from the "
                                  f"session's ({_cell_text(typical)}); the clustering threshold "
                                  f"is {threshold:.2f} (1 % in every edge)")
    chosen = [run for run in runs if run.name in main]
    if len(chosen) < 2:
        raise MergeFailed("choose", "no two crystals share a cell")

    # 2. Symmetry and one setting for all.
    files = [str(p) for run in chosen for p in (run.expt, run.refl)]
    cosym = dials.run("cosym", ["dials.cosym", *files, f"nproc={nproc}"])
    cosym_log = (work / "dials.cosym.log").read_text() if (work / "dials.cosym.log").exists() \
        else cosym
    symmetrized = [e.identifier for e in _experiments(work / "symmetrized.expt")]
    reindexing = _reindexing(cosym_log, symmetrized, owners)

    # 3. Outliers, judged on a quick scaling; 4. the scaling of the crystals kept.
    dials.run("quick_scale", ["dials.scale", "symmetrized.expt", "symmetrized.refl", "model=KB",
                              FULL_MATRIX, "output.experiments=quick.expt",
                              "output.reflections=quick.refl", "output.html=None",
                              "output.log=dials.quick_scale.log"])
    edge = edge_resolution(_experiments(work / "quick.expt"))
    bad_runs = drop_outliers(dials, owners, left_out, edge)
    for name in ("quick.expt", "quick.refl"):
        (work / name).unlink(missing_ok=True)
    chosen = [run for run in chosen if run.name not in bad_runs]
    if len(chosen) < 2:
        raise MergeFailed("outliers", "fewer than two crystals left")
    keep = [str(i) for i, ident in enumerate(symmetrized) if owners[ident] not in bad_runs]
    dials.run("scale", ["dials.scale", "symmetrized.expt", "symmetrized.refl", FULL_MATRIX]
              + (["dataset_selection.use_datasets=" + ",".join(keep)] if bad_runs else []))

    # 5. Merging.
    dials.run("merge", ["dials.merge", "scaled.expt", "scaled.refl", "output.html=None"])
    scaled = _experiments(work / "scaled.expt")
    crystal = scaled[0].crystal
    group = crystal.get_space_group()
    space_group = str(group.info())
    figures = statistics(work / "merged.mtz", work / "scaled.expt", work / "dials.scale.log")
    curve = completeness_as_added(work / "scaled.expt", work / "scaled.refl",
                                  [run.name for run in chosen], owners, figures["edge_d"])
    order = [run.name for run in chosen]
    multiplex = xia2_multiplex_line(chosen, space_group)
    out = work.parent.parent
    hkl_files = {run.name: os.path.relpath(Path(run.xds_inp).parent / "XDS_ASCII.HKL", out)
                 for run in chosen if run.xds_inp}
    pending_file.write_file(str(work / "XSCALE.INP"), xscale_inp(
        order, group.type().number(), crystal.get_unit_cell().parameters(), reindexing,
        hkl_files).encode())
    outcome = MergeOutcome(
        chosen=order, left_out=dict(sorted(left_out.items())), space_group=space_group,
        merged_mtz=work / "merged.mtz", scaled_expt=work / "scaled.expt",
        scaled_refl=work / "scaled.refl", statistics=figures, completeness_by_crystals=curve,
        commands=dials.commands, seconds=dials.seconds,
        reindexing={n: reindexing[n] for n in order if n in reindexing},
        xia2_multiplex=multiplex)
    pending_file.write_file(str(work / "merge.json"),
                            (json.dumps(to_json(outcome), indent=1) + "\n").encode())
    return outcome


def to_json(outcome: MergeOutcome) -> dict:
    """The outcome as JSON values (paths as text), with "ok": true."""
    d = {"ok": True, "reason": "", **asdict(outcome)}
    for key in ("merged_mtz", "scaled_expt", "scaled_refl"):
        d[key] = os.path.basename(str(d[key]))
    return d


def read_outcome(out: Path) -> MergeOutcome:
    """The outcome of the merge OUT shows (OUT/merge.json)."""
    from dataclasses import fields

    with open(Path(out) / "merge.json") as f:
        d = json.load(f)
    d = {f.name: d[f.name] for f in fields(MergeOutcome) if f.name in d}
    d["completeness_by_crystals"] = [tuple(p) for p in d["completeness_by_crystals"]]
    return _located(MergeOutcome(**{**d, "merged_mtz": Path(), "scaled_expt": Path(),
                                    "scaled_refl": Path()}), Path(out))

