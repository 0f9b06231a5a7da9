# SPDX-License-Identifier: BSD-3-Clause
"""A whole simulated microscope session: many crystals of one structure, each a
folder of raw read-outs as the microscope leaves them, with the truth of each.

A session is what an electron-diffraction user brings home: crystals in random
orientations, each turned through 30-60 degrees before the holder stops it, the
beam centre a few pixels apart from crystal to crystal (the stage and the lens
drift), and the crystals that do not belong: one nearly blank (it stops at
indexing), one of another phase (another cell), two that lost frames on the way.
vexlar-make-series --crystal makes each crystal's frames; crystals of one structure
share a structure seed (their true intensities) and differ in their seeds (their
noise).

The session folder holds one sub-folder a run (frame_value_*.bin and a
vexlar-run.json with its start angle); the truth lies beside it, never in it, so
that nothing the program reads tells it the answer. `PROFILE_OPTIONS` are the
instrument options the whole session shares.
"""

from __future__ import annotations

import json
import math
import os
import shutil
import subprocess
from dataclasses import dataclass, field

import numpy as np

# The instrument: 200 keV electrons, a camera length of 530 mm (about 1 A at the
# nearest edge), the stage axis 20 degrees from the detector's fast axis, 1 degree
# a frame (a cheap session: spots last one to two frames at this mosaicity).
WAVELENGTH = 0.02508
DISTANCE_MM = 530.0
AXIS = (0.9396926, 0.3420201, 0.0)
OSCILLATION_DEG = 1.0
MOSAICITY_DEG = 0.25
PROFILE_OPTIONS = ["--wavelength", str(WAVELENGTH), "--distance", str(DISTANCE_MM),
                   "--axis", ",".join(str(v) for v in AXIS),
                   "--oscillation", str(OSCILLATION_DEG)]

# The session's beam centre (expanded pixels); each crystal's lies a few pixels off.
BEAM = (240.3, 272.8)

MONOCLINIC = (9.8, 14.6, 19.2, 90.0, 103.4, 90.0)
# Another phase: another monoclinic cell, near enough in volume (within 6 %) that
# only a cell comparison finer than dials.cluster_unit_cell's default tells it apart.
OTHER_PHASE = (10.4, 14.1, 19.9, 90.0, 98.2, 90.0)
# The other phase's structure seed, off the session's by this much.
OTHER_STRUCTURE = 1000
# A tetragonal cell whose Laue group 4/m lacks the mirrors of its lattice (4/mmm):
# each crystal can index as (h, k, l) or (k, h, -l), which only the intensities tell.
TETRAGONAL = (11.2, 11.2, 16.4, 90.0, 90.0, 90.0)

GOOD, BLANK, OTHER, MISSING, OUTLIER = ("good", "blank", "other phase", "missing frames",
                                        "outlier")
# The outlier's relative error on every reflection: the crystal of the right cell
# whose intensities are far off (bent, or thick enough for strong dynamical
# scattering), which only a comparison of intensities can leave out.
OUTLIER_ERROR = 0.8


@dataclass(frozen=True)
class Crystal:
    """One run of the session: its name (the run folder's), what it is (GOOD,
    BLANK, OTHER, MISSING, a good crystal that lost `missing` frames, or OUTLIER),
    and the generator's settings."""

    name: str
    kind: str
    seed: int
    cell: tuple[float, ...]
    laue: str
    orientation: tuple[float, float, float]
    start_deg: float
    frames: int
    beam: tuple[float, float]
    scale: float = 1.0
    error: float = 0.0
    missing: tuple[int, ...] = ()

    def belongs(self) -> bool:
        """Whether the crystal belongs in the merged data set."""
        return self.kind in (GOOD, MISSING)

    def generator_options(self, structure_seed: int) -> list[str]:
        """vexlar-make-series's crystal options for this crystal: of the session's
        structure, or for the other phase another structure (another seed: with the
        same seed its intensities would follow the session's, index by index)."""
        if self.kind == OTHER:
            structure_seed += OTHER_STRUCTURE
        return ["--crystal", "--quiet", "-s", str(self.seed), "--structure-seed",
                str(structure_seed), "--cell", ",".join(str(v) for v in self.cell),
                "--laue", self.laue, "--orientation", ",".join(f"{v:.3f}" for v in self.orientation),
                "--oscillation", str(OSCILLATION_DEG), "--start", str(self.start_deg),
                "--mosaicity", str(MOSAICITY_DEG), "--distance", str(DISTANCE_MM),
                "--wavelength", str(WAVELENGTH), "--axis", ",".join(str(v) for v in AXIS),
                "--beam", f"{self.beam[0]:.2f},{self.beam[1]:.2f}", "--scale", str(self.scale),
                "--error", str(self.error)]


@dataclass(frozen=True)
class Session:
    """A generated session: the session folder, the truth folder, the crystals and
    the structure seed they share."""

    folder: str
    truth_folder: str
    crystals: tuple[Crystal, ...]
    structure_seed: int
    laue: str
    truths: dict = field(default_factory=dict, compare=False, hash=False)

    def truth(self, name: str) -> dict:
        """The truth JSON of crystal `name`, read once."""
        if name not in self.truths:
            with open(os.path.join(self.truth_folder, name + ".json")) as f:
                self.truths[name] = json.load(f)
        return self.truths[name]

    def belonging(self) -> list[str]:
        return [c.name for c in self.crystals if c.belongs()]

    def crystal(self, name: str) -> Crystal:
        (found,) = [c for c in self.crystals if c.name == name]
        return found


def random_orientation(rng: np.random.Generator) -> tuple[float, float, float]:
    """Turns about x, y and z (degrees) of a rotation drawn uniformly over all
    rotations (from a uniform unit quaternion)."""
    q = rng.normal(size=4)
    w, x, y, z = q / np.linalg.norm(q)
    r = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                  [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                  [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
    # r = Rz(c) Ry(b) Rx(a), the generator's order.
    b = math.asin(max(-1.0, min(1.0, -r[2, 0])))
    a = math.atan2(r[2, 1], r[2, 2])
    c = math.atan2(r[1, 0], r[0, 0])
    return tuple(math.degrees(v) for v in (a, b, c))


def crystals_of(kinds: list[str], cell, laue, seed: int, error: float = 0.0,
                far_beam: int | None = None) -> tuple[Crystal, ...]:
    """Crystals xtal_01.. of `kinds` in that order: random orientations, sweeps of
    30 to 60 degrees from random start angles, beam centres within 3 px of the
    session's in x and y (crystal `far_beam`, an index, 7.5 px off); the blank one
    at 1/500 of the intensity, the other phase of OTHER_PHASE, the two with lost
    frames missing a stretch of three frames and one frame."""
    rng = np.random.default_rng(seed)
    made = []
    lost = iter([(17, 18, 19), (26,)])
    for i, kind in enumerate(kinds):
        frames = int(rng.integers(30, 61))
        offset = rng.uniform(-3.0, 3.0, size=2)
        if i == far_beam:
            offset = np.array([6.0, -4.5])
        made.append(Crystal(
            name=f"xtal_{i + 1:02d}", kind=kind, seed=seed * 100 + i + 1,
            cell=OTHER_PHASE if kind == OTHER else cell, laue=laue,
            orientation=random_orientation(rng), start_deg=float(round(rng.uniform(-60, 60), 1)),
            frames=frames, beam=(BEAM[0] + offset[0], BEAM[1] + offset[1]),
            scale=0.002 if kind == BLANK else 1.0,
            error=OUTLIER_ERROR if kind == OUTLIER else error,
            missing=next(lost) if kind == MISSING else ()))
    return tuple(made)


def monoclinic_crystals(seed: int = 3, error: float = 0.0) -> tuple[Crystal, ...]:
    """The session of the issue: twelve crystals that belong (two of them with lost
    frames), one blank, one of another phase and one outlier of the right cell; one
    of the good ones 7.5 px off the session's beam centre. (Ten crystals of 30-60
    degrees leave the monoclinic data 98 % complete to the edge; twelve pass 99 %.)"""
    kinds = [GOOD, GOOD, MISSING, GOOD, BLANK, GOOD, GOOD, OTHER, GOOD, MISSING, GOOD, GOOD,
             OUTLIER, GOOD, GOOD]
    return crystals_of(kinds, MONOCLINIC, "2/m", seed, error, far_beam=3)


def erring_crystals(seed: int = 5, error: float = 0.3) -> tuple[Crystal, ...]:
    """Five crystals that belong, every reflection recorded with `error`."""
    return crystals_of([GOOD] * 5, MONOCLINIC, "2/m", seed, error)


def tetragonal_crystals(seed: int = 4) -> tuple[Crystal, ...]:
    """Eight crystals of a 4/m structure, every one belonging: the Laue group's eight
    operations make eight crystals of 30-60 degrees as complete as twelve monoclinic
    ones."""
    return crystals_of([GOOD] * 8, TETRAGONAL, "4/m", seed)


def write_session(folder: str, truth_folder: str, crystals, make_series: str,
                  structure_seed: int = 17) -> Session:
    """Generates every crystal's raw frames into folder/NAME (frames 1..frames,
    less the missing ones) with its vexlar-run.json (the start angle), and its
    truth into truth_folder/NAME.json. Raises CalledProcessError when the generator
    fails."""
    os.makedirs(truth_folder, exist_ok=True)
    for c in crystals:
        run = os.path.join(folder, c.name)
        subprocess.run([make_series, *c.generator_options(structure_seed), "--truth",
                        os.path.join(truth_folder, c.name + ".json"), run, "1", str(c.frames)],
                       check=True, capture_output=True)
        for n in c.missing:
            os.remove(os.path.join(run, f"frame_value_{n}.bin"))
        with open(os.path.join(run, "vexlar-run.json"), "w") as f:
            json.dump({"start": c.start_deg}, f)
    return Session(folder, truth_folder, tuple(crystals), structure_seed,
                   crystals[0].laue)


# vexlar-experiment's module, run with the Python that runs the tests.
DESCRIBE_MODULE = "vexlar.description.command"


def run_road(session: Session, name: str, out: str, nproc: int = 1,
             beam: tuple[float, float] | None = None) -> dict:
    """A stand-in for the session's own per-run processing, used where a test needs
    runs processed otherwise than the session would (one beam centre for all):
    vexlar -v, vexlar-experiment (the truth's beam centre, or `beam`), then
    dials.import to dials.integrate with the distance fixed, in out/NAME. Returns
    {"ok", "step", "reason", "expt", "refl"} as the session's outcome.json does."""
    import sys

    crystal = session.crystal(name)
    truth = session.truth(name)
    folder = os.path.join(out, name)
    os.makedirs(os.path.join(folder, "cbf"), exist_ok=True)
    centre = beam if beam is not None else tuple(truth["beam_centre_px"])
    log = os.path.join(folder, "vexlar.log")
    with open(log, "wb") as f:
        subprocess.run([os.environ["VEXLAR"], "-v", "-d", os.path.join(session.folder, name),
                        "-c", f"1:{crystal.frames}", "-o", "cbf/xtal"],
                       cwd=folder, check=True, stdout=f)
    subprocess.run([sys.executable, "-m", DESCRIBE_MODULE, "--distance", str(DISTANCE_MM),
                    "--axis", ",".join(str(v) for v in AXIS), "--oscillation",
                    str(OSCILLATION_DEG), "--start", str(crystal.start_deg), "--wavelength",
                    str(WAVELENGTH), "--beam-centre", "{},{}".format(*centre), log],
                   cwd=folder, check=True, capture_output=True)
    images = sorted(f for f in os.listdir(os.path.join(folder, "cbf")) if f.endswith(".cbf"))
    fixed = "detector.fix=distance"
    steps = [("import", ["dials.import", *(os.path.join("cbf", f) for f in images)]),
             ("find_spots", ["dials.find_spots", "imported.expt", f"nproc={nproc}"]),
             ("index", ["dials.index", "imported.expt", "strong.refl", fixed, f"nproc={nproc}"]),
             ("refine", ["dials.refine", "indexed.expt", "indexed.refl", fixed,
                         f"nproc={nproc}"]),
             ("integrate", ["dials.integrate", "refined.expt", "refined.refl",
                            f"nproc={nproc}"])]
    for step, argv in steps:
        done = subprocess.run(argv, cwd=folder, capture_output=True, text=True)
        if done.returncode != 0:
            lines = [line for line in (done.stderr or done.stdout).splitlines() if line.strip()]
            return {"ok": False, "step": step, "reason": lines[-1] if lines else "failed"}
    return {"ok": True, "step": "done", "reason": "",
            "expt": os.path.join(folder, "integrated.expt"),
            "refl": os.path.join(folder, "integrated.refl")}


def integrated_cell(expt: str) -> tuple[float, ...]:
    """The cell of a run's integrated.expt (its first sweep's crystal)."""
    from dxtbx.model.experiment_list import ExperimentList

    crystal = ExperimentList.from_file(str(expt), check_format=False)[0].crystal
    return tuple(crystal.get_unit_cell().parameters())


@dataclass(frozen=True)
class Road:
    """A session processed and merged: the session, the instrument profile and OUT."""

    session: Session
    profile: str
    out: "os.PathLike"

    def integrated_runs(self) -> list:
        """Every run of OUT that reached integration, as the merge takes them."""
        from pathlib import Path

        from vexlar.session.merge import IntegratedRun

        found = []
        for c in self.session.crystals:
            folder = Path(self.out) / "runs" / c.name
            for place in (folder / "dials", folder):
                if (place / "integrated.expt").is_file():
                    found.append(IntegratedRun(c.name, place / "integrated.expt",
                                               place / "integrated.refl",
                                               integrated_cell(place / "integrated.expt")))
                    break
        return found


def has_session_command() -> bool:
    """Whether the vexlar-session program (vexlar.session.command) is there to run."""
    import importlib.util

    return importlib.util.find_spec("vexlar.session.command") is not None


def process_session(folder: str, crystals, jobs: int = 3, nproc: int = 1) -> Road:
    """Generates `crystals` into folder/session (truth in folder/truth) and takes the
    session through `vexlar-session run` into folder/out, `jobs` runs at once with
    `nproc` processors each (where the program is not there yet, through run_road
    and the merge job). Raises CalledProcessError when a program fails."""
    import sys
    from concurrent.futures import ThreadPoolExecutor
    from pathlib import Path

    session = write_session(os.path.join(folder, "session"), os.path.join(folder, "truth"),
                            crystals, os.environ["VEXLAR_MAKE_SERIES"])
    out = Path(folder) / "out"
    profile = os.path.join(folder, "instrument.json")
    if has_session_command():
        program = [sys.executable, "-m", "vexlar.session.command"]
        subprocess.run([*program, "profile", *PROFILE_OPTIONS, "-o", profile], check=True,
                       capture_output=True)
        jobs, nproc = fitting(jobs, nproc)
        subprocess.run([*program, "run", session.folder, "--profile", profile, "-o", str(out),
                        "--jobs", str(jobs), "--nproc", str(nproc)], check=True)
        return Road(session, profile, out)
    with ThreadPoolExecutor(jobs) as pool:
        outcomes = dict(zip([c.name for c in crystals], pool.map(
            lambda c: run_road(session, c.name, str(out / "runs"), nproc), crystals)))
    spec = {"out": str(out), "nproc": 4, "runs": [
        {"name": name, "expt": o["expt"], "refl": o["refl"], "cell": integrated_cell(o["expt"])}
        for name, o in outcomes.items() if o["ok"]],
        "failed": {name: f"{o['step']}: {o['reason']}" for name, o in outcomes.items()
                   if not o["ok"]}}
    with open(os.path.join(folder, "merge-spec.json"), "w") as f:
        json.dump(spec, f)
    subprocess.run([sys.executable, "-m", "vexlar.session.merge_job",
                    os.path.join(folder, "merge-spec.json")], check=True, capture_output=True)
    return Road(session, profile, out)


# The shared session road: made once into this folder (CTest sets it in the build
# tree), its completion marked by DONE.
ROAD_FOLDER = "VEXLAR_SESSION_ROAD"
DONE = "road-done.json"


def road_folder() -> str:
    """The shared road's folder: $VEXLAR_SESSION_ROAD, else one in the temporary folder."""
    import tempfile

    return os.environ.get(ROAD_FOLDER) or os.path.join(tempfile.gettempdir(),
                                                       f"vexlar-session-road-{os.getuid()}")


def remove_session_road() -> None:
    """Removes the shared road's folder (some 900 MB), once every test that reads it
    is done (CTest's fixture session_road_cleanup)."""
    shutil.rmtree(road_folder(), ignore_errors=True)


def fitting(jobs: int, nproc: int) -> tuple[int, int]:
    """(jobs, nproc) cut to what this machine's processors hold, so that a test asks
    vexlar-session for no more than it gives (it refuses to over-commit)."""
    available = len(os.sched_getaffinity(0))
    nproc = max(1, min(nproc, available))
    return max(1, min(jobs, available // nproc)), nproc


def session_road(fresh: bool = False) -> Road:
    """The monoclinic session taken through vexlar-session once and shared by every
    test that reads it: made on the first call, or anew when `fresh` (CTest's
    fixture session_road_setup makes it so, once a test run), under an exclusive
    lock so that tests started together make it once; read back after. The folder
    is $VEXLAR_SESSION_ROAD (set by CTest in the build tree), else one in the
    temporary folder."""
    import fcntl
    from pathlib import Path

    folder = road_folder()
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = os.path.join(folder, DONE)
        if fresh and os.path.exists(done):
            os.remove(done)
        if not os.path.exists(done):
            for name in ("session", "truth", "out", "merge-spec.json", "instrument.json"):
                path = os.path.join(folder, name)
                if os.path.isdir(path):
                    shutil.rmtree(path)
                elif os.path.exists(path):
                    os.remove(path)
            road = process_session(folder, monoclinic_crystals())
            with open(done, "w") as f:
                json.dump({"profile": road.profile, "out": str(road.out)}, f)
    crystals = monoclinic_crystals()
    session = Session(os.path.join(folder, "session"), os.path.join(folder, "truth"),
                      crystals, 17, crystals[0].laue)
    return Road(session, os.path.join(folder, "instrument.json"), Path(folder) / "out")
