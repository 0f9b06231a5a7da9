# SPDX-License-Identifier: BSD-3-Clause
"""One run's processing, step by step, as the README's road takes a run by hand:
convert the raw frames (vexlar -v, or vexlar-nxmx from the description with --nxmx),
describe the run (vexlar-experiment's code, with the values the profile resolves for
it), draw its two pictures (vexlar-look's code), write its XDS.INP (vexlar-xds-inp's
code), and run Debian's DIALS from dials.import to dials.integrate with the
calibrated camera length kept fixed.

Every step's files appear all or nothing: a step works in a hidden folder of the
run's folder and renames it into place when it is complete (the CBF files and their
description as cbf/, the NXmx file as nxmx/, the pictures as look/, DIALS's files as
dials/); single files are written by the all-or-nothing writer. The paths DIALS
records (the images in imported.expt) are the final ones, since the images are in
place before dials.import reads them.

A step that fails raises StepFailed with its name and the reason, which
process_run records; every program run is one argument list, recorded.
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import time

from vexlar.description import command as experiment_command
from vexlar.description import experiment, plausibility
from vexlar.look import command as look_command
from vexlar.look import pictures as look_pictures
from vexlar.look import run_frames
from vexlar.output import pending_file
from vexlar.xds import xds_inp

# The camera length is a calibration of the microscope: a refined distance trades off
# against the cell's scale, which a narrow rotation of short wavelength hardly tells.
FIXED_DISTANCE = "detector.fix=distance"
# The steps, in order, as outcome.json names them.
STEPS = ("convert", "describe", "look", "xds", "import", "find_spots", "index", "refine",
         "integrate", "done")


class StepFailed(Exception):
    """A step that could not be done: `step` (one of STEPS) and `reason`, one line."""

    def __init__(self, step: str, reason: str):
        super().__init__(f"{step}: {reason}")
        self.step, self.reason = step, reason


class Road:
    """The processing of one run, from its spec (see process_run): the folder it
    writes (`run_dir`, the working directory of every program), the commands run and
    the seconds each step took."""

    def __init__(self, spec: dict):
        self.spec = spec
        self.run_dir = spec["run_dir"]
        self.root = file_root(spec["name"])
        self.commands: list[list[str]] = []
        self.seconds: dict[str, float] = {}
        self.warnings: list[str] = []
        self.figures: dict = {}

    # -- running programs ------------------------------------------------------

    def call(self, step: str, argv: list[str], log: str, cwd: str | None = None) -> bytes:
        """Runs `argv` (a list, never a shell line) in `cwd` (default the run's folder),
        its standard output and error into `log` (relative to the run's folder),
        adding its time to `step`; returns its standard output. Raises StepFailed
        with the program's own last words when it fails."""
        self.commands.append(list(argv))
        start = time.monotonic()
        try:
            # close_fds off: the run's lock (the one inheritable descriptor) stays
            # held while the program lives, even if process_run is killed.
            done = subprocess.run(argv, cwd=cwd or self.run_dir, stdin=subprocess.DEVNULL,
                                  capture_output=True, close_fds=False)
        except OSError as error:
            raise StepFailed(step, f"{argv[0]} cannot be run ({error.strerror or error})") \
                from None
        finally:
            self.seconds[step] = self.seconds.get(step, 0.0) + time.monotonic() - start
        pending_file.write_file(os.path.join(self.run_dir, log), done.stdout + done.stderr)
        if done.returncode != 0:
            raise StepFailed(step, f"{os.path.basename(argv[0])} failed "
                             f"(status {done.returncode}): {last_words(done.stdout + done.stderr)}")
        return done.stdout

    def timed(self, step: str, work):
        """work() with its time added to `step`; an error it raises becomes StepFailed
        with the error's words, so that the run's outcome records it."""
        start = time.monotonic()
        try:
            return work()
        except StepFailed:
            raise
        except OSError as error:
            raise StepFailed(step, error.strerror or str(error)) from None
        except Exception as error:  # noqa: BLE001 (a run's failure is recorded, never a crash)
            raise StepFailed(step, str(error) or type(error).__name__) from None
        finally:
            self.seconds[step] = self.seconds.get(step, 0.0) + time.monotonic() - start

    # -- the steps -------------------------------------------------------------

    def convert(self) -> tuple[dict, str]:
        """vexlar -v on the run's raw frames into a hidden folder; the log's facts
        and the folder."""
        spec, values = self.spec, self.spec["values"]
        staging = fresh_folder(self.run_dir, ".cbf")
        argv = [spec["programs"]["vexlar"], "-v", "-d", spec["frames_dir"],
                "-c", f"{spec['first']}:{spec['last']}", "-s", str(values["sum"]),
                "-X", str(values["divisor"]), "-o", os.path.join(os.path.basename(staging),
                                                                  self.root)]
        log = self.call("convert", argv, "vexlar.log")
        facts = self.timed("convert", lambda: experiment.read_log(log))
        return facts, staging

    def describe(self, facts: dict, staging: str) -> dict:
        """The run's description from the log's facts and the profile's values, held
        to the description's rules and to vexlar-experiment's checks (a refusal
        fails the step, a warning is recorded), saved beside the CBF files; the CBF
        folder then goes into place as cbf/."""
        values = self.spec["values"]

        def work():
            missing, _ = experiment.missing_files(facts)
            description = experiment.build(
                facts, oscillation=values["oscillation"], axis=values["axis"],
                distance=values["distance"], wavelength=values["wavelength"],
                voltage_kv=values["voltage_kv"], beam_centre=values["beam_centre"],
                start=values["start"], divisor=values["divisor"], readout=self.spec["readout"],
                untrusted=values["untrusted"], exposure=values["exposure"], missing=missing)
            how = self.spec.get("beam_centre_from")
            searched, why_not = find_beam_centre(description, facts)
            if values["beam_centre"] is None:
                if searched is not None:
                    description["detector"]["beam_centre"] = [round(searched.x, 3),
                                                              round(searched.y, 3)]
                    description = experiment.validate(description)
                    how = f"from the frames: {searched.how}, spread {searched.spread:.2f} px"
                else:
                    how = f"the log's FS ! line; the frames show none ({why_not})"
                    self.warnings.append(f"no beam centre found in the frames ({why_not}): "
                                         "taken from the log's FS ! line, the brightest pixel")
            elif searched is not None:
                how += (f"; the frames' {searched.x:.2f},{searched.y:.2f} "
                        f"+- {searched.spread:.2f} px")
            centre = description["detector"]["beam_centre"]
            found = plausibility.findings(
                description, facts["beam_readout"], voltage_kv=values["voltage_kv"],
                wavelength=None if values["voltage_kv"] else values["wavelength"],
                beam_centre=values["beam_centre"], directory=staging,
                brightest=facts["brightest"], found=searched)
            refused = [f.message for f in found if f.refused]
            if refused:
                raise StepFailed("describe", refused[0])
            self.warnings += [f.message for f in found]
            first = experiment.file_name(description["frames"]["template"],
                                         description["frames"]["first"])
            experiment.save(description, experiment.description_path(
                os.path.join(staging, first)))
            self.figures.update(beam_centre=centre, beam_centre_how=how)
            return description

        description = self.timed("describe", work)
        self.timed("describe", lambda: put_in_place(staging, os.path.join(self.run_dir, "cbf")))
        return description

    def to_nxmx(self, description: dict) -> str:
        """vexlar-nxmx on the raw frames with the run's description, into nxmx/;
        the CBF files are then removed. The NXmx file's path."""
        staging = fresh_folder(self.run_dir, ".nxmx")
        described = os.path.join("cbf", self.root + experiment.SUFFIX)
        name = self.root + "_master.h5"
        self.call("convert", [self.spec["programs"]["vexlar-nxmx"], "-e", described,
                              "-d", self.spec["frames_dir"], "--quiet",
                              "-o", os.path.join(os.path.basename(staging), name)], "vexlar-nxmx.log")
        self.timed("convert", lambda: shutil.copy(os.path.join(self.run_dir, described), staging))
        self.timed("convert", lambda: put_in_place(staging, os.path.join(self.run_dir, "nxmx")))
        shutil.rmtree(os.path.join(self.run_dir, "cbf"))
        return os.path.join(self.run_dir, "nxmx", name)

    def look(self, source: str) -> None:
        """run.png and frames.png of vexlar-look, from the description or NXmx file
        `source`, into look/; the set-up's figures they show go into the run's."""
        def work():
            look_pictures.require()
            staging = fresh_folder(self.run_dir, ".look")
            run_ = run_frames.open_run(source)
            records, projection = look_command.measure(run_, run_.numbers, False)
            if projection is None:
                raise StepFailed("look", "none of the frames has data")
            files, found = look_command.pictures(run_, run_.numbers, records, projection)
            look_command.write_pictures(staging, files)
            put_in_place(staging, os.path.join(self.run_dir, "look"))
            present = [r for r in records if r["total_counts"] is not None]
            self.figures["total_counts"] = sum(r["total_counts"] for r in present)
            self.figures["set_up"] = found
            self.figures["standing_out"] = [r["number"] for r in records if r.get("stands_out")]

        self.timed("look", work)

    def xds(self, description: dict, nxmx_path: str | None) -> None:
        """XDS.INP in the run's folder, its frames named relative to it."""
        def work():
            if nxmx_path is None:
                template = os.path.join("cbf", xds_inp.xds_digits(description["frames"]["template"]))
                text = xds_inp.xds_inp_text(description, template)
            else:
                held, untrusted = xds_inp.nxmx_description(nxmx_path)
                template = os.path.relpath(xds_inp.durin_template(nxmx_path), self.run_dir)
                text = xds_inp.xds_inp_text(held, template, library="durin-plugin.so",
                                            untrusted=untrusted)
            pending_file.write_file(os.path.join(self.run_dir, "XDS.INP"), text.encode("utf-8"))

        try:
            self.timed("xds", work)
        except StepFailed as failed:
            # A refusal of the template (a name XDS cannot read) leaves DIALS's road open.
            self.warnings.append(f"no XDS.INP: {failed.reason}")

    def dials(self, images: list[str]) -> None:
        """dials.import to dials.integrate in a hidden folder, then as dials/."""
        staging = fresh_folder(self.run_dir, ".dials")
        nproc = f"nproc={self.spec['nproc']}"
        # Missing frames split a run into sweeps of one crystal; scan-varying
        # refinement would give each sweep a crystal of its own and let the cell of a
        # short one wander (see docs/session.md): the sweeps are refined as one.
        split = ["scan_varying=False"] if self.spec.get("missing") else []
        steps = [
            ("import", ["dials.import", *images]),
            ("find_spots", ["dials.find_spots", "imported.expt", nproc]),
            ("index", ["dials.index", "imported.expt", "strong.refl", nproc, FIXED_DISTANCE]),
            ("refine", ["dials.refine", "indexed.expt", "indexed.refl", nproc, FIXED_DISTANCE,
                        *split]),
            ("integrate", ["dials.integrate", "refined.expt", "refined.refl", nproc]),
        ]
        for step, argv in steps:
            self.call(step, argv, os.path.join(os.path.basename(staging), f"{step}.out"),
                      cwd=staging)
            if step == "find_spots":
                self.figures["strong_spots"] = self.timed(step, lambda: _count(staging, "strong"))
        self.figures.update(self.timed("integrate", lambda: dials_figures(staging)))
        self.timed("integrate", lambda: put_in_place(staging, os.path.join(self.run_dir, "dials")))

    def process(self) -> dict:
        """Every step; the outcome (see process_run), ok or not."""
        spec = self.spec
        frames = len(spec.get("numbers") or range(spec["first"], spec["last"] + 1))
        sweep = (spec["last"] - spec["first"] + 1) * abs(spec["values"]["oscillation"])
        self.figures.update(frames=frames, sweep_deg=sweep, first=spec["first"],
                            last=spec["last"], missing=spec.get("missing", []))
        outcome = {"ok": False, "step": "convert", "reason": ""}
        try:
            facts, staging = self.convert()
            description = self.describe(facts, staging)
            nxmx_path = self.to_nxmx(description) if spec["nxmx"] else None
            described = os.path.join(self.run_dir, "cbf", self.root + experiment.SUFFIX)
            self.look(nxmx_path or described)
            self.xds(description, nxmx_path)
            images = [nxmx_path] if nxmx_path else sorted(
                glob.glob(os.path.join(self.run_dir, "cbf", glob.escape(self.root) + "_*.cbf")))
            self.dials(images)
            outcome.update(ok=True, step="done")
        except StepFailed as failed:
            outcome.update(step=failed.step, reason=failed.reason)
        outcome.update(
            figures=self.figures, warnings=self.warnings, seconds=self.seconds,
            commands=self.commands,
            expt=os.path.join("dials", "integrated.expt") if outcome["ok"] else None,
            refl=os.path.join("dials", "integrated.refl") if outcome["ok"] else None)
        return outcome


def find_beam_centre(description: dict, facts: dict):
    """The beam centre that a run's frames show, as vexlar-experiment finds it
    (command.centre_in_frames: the centre of symmetry of the Friedel pairs, read from
    the CBF files where the log's output root puts them, relative to the working
    directory), and why none was found: (BeamCentre, None), (None, reason) or (None,
    None) when the files are not at hand. The one place the session asks."""
    return experiment_command.centre_in_frames(description, facts)


def file_root(name: str) -> str:
    """The root of a run's file names: its folder's name with every character that
    XDS or a shell would stumble on made an underscore."""
    return re.sub(r"[^A-Za-z0-9.-]", "_", name).strip(".") or "run"


def last_words(output: bytes, most: int = 300) -> str:
    """The line of a program's output that says why it failed: DIALS's "Sorry: ..."
    or the last error line, else the last line; at most `most` characters."""
    lines = [line.strip() for line in output.decode("utf-8", "replace").splitlines()
             if line.strip()]
    for pattern in (r"^Sorry", r"Error|error", r"."):
        chosen = [line for line in lines if re.search(pattern, line)]
        if chosen:
            line = chosen[-1]
            return line if len(line) <= most else line[:most - 3] + "..."
    return "no output"


def fresh_folder(run_dir: str, name: str) -> str:
    """The empty hidden folder RUN_DIR/NAME, whatever a killed step left there."""
    path = os.path.join(run_dir, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def put_in_place(staging: str, final: str) -> None:
    """Renames the complete folder `staging` to `final`, replacing a folder there."""
    if os.path.lexists(final):
        shutil.rmtree(final)
    os.rename(staging, final)


def _count(folder: str, name: str) -> int:
    from dials.array_family import flex

    return len(flex.reflection_table.from_file(os.path.join(folder, name + ".refl")))


def dials_figures(folder: str) -> dict:
    """What the report shows of one run's DIALS files in `folder`: spots indexed of
    the strong ones, the refined cell, the integrated reflections, their highest
    resolution and mean I/sigma (profile-fitted)."""
    import math

    from dials.array_family import flex
    from dxtbx.model.experiment_list import ExperimentList

    experiments = ExperimentList.from_file(os.path.join(folder, "integrated.expt"),
                                           check_format=False)
    strong = flex.reflection_table.from_file(os.path.join(folder, "strong.refl"))
    indexed = flex.reflection_table.from_file(os.path.join(folder, "indexed.refl"))
    table = flex.reflection_table.from_file(os.path.join(folder, "integrated.refl"))
    table = table.select(table.get_flags(table.flags.integrated_prf))
    crystal = experiments[0].crystal
    cell = [round(v, 4) for v in crystal.get_unit_cell().parameters()]
    d = table.compute_d(experiments) if len(table) else None
    values = list(table["intensity.prf.value"]) if len(table) else []
    variances = list(table["intensity.prf.variance"]) if len(table) else []
    ratios = [v / math.sqrt(s) for v, s in zip(values, variances) if s > 0]
    return {
        "indexed_fraction": indexed.get_flags(indexed.flags.indexed).count(True) / max(1, len(strong)),
        "cell": cell,
        "space_group": str(crystal.get_space_group().info()),
        "sweeps": len(experiments),
        "integrated": len(table),
        "resolution": round(min(d), 4) if d is not None and len(d) else None,
        "i_over_sigma": round(sum(ratios) / len(ratios), 3) if ratios else None,
    }
