# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-session: a microscope session from raw frames to one merged data set
(docs/session.md).

    vexlar-session profile INSTRUMENT OPTIONS -o instrument.json
    vexlar-session run SESSION_DIR --profile instrument.json -o OUT [options]

`run` is a driver loop: find the runs (runs.py), tell for each whether it is done and
current (state.py), hand the others to an executor (executors/) as one
process_run job each, record each outcome, and when no run is left to do, merge the
runs that were processed (merge.py, as one job too) and write the report (report.py).
With --watch the loop goes on, taking each run once it is complete, until SIGINT or
SIGTERM, which end the jobs still running; they are done again by the next start.
"""

from __future__ import annotations

if __name__ == "__main__":
    # Ctrl-C quiet before the imports below (see interrupt).
    from vexlar.cli import interrupt

    interrupt.install()

import argparse  # noqa: E402
import fcntl  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import shlex  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

from vexlar.cli.command_line import (  # noqa: E402
    Options, Refusal, finite, integer, number, numbers, parse_number, run, tell, whole,
    write_text)
from vexlar.description import command as experiment_command  # noqa: E402
from vexlar.description import experiment, options  # noqa: E402
from vexlar.description.rules import DescriptionError  # noqa: E402
from vexlar.output import pending_file  # noqa: E402
from vexlar.session import process_run, profile, report, runs, state  # noqa: E402
from vexlar.session.executors.base import ExecutorError, Job  # noqa: E402
from vexlar.session.executors.local import LocalExecutor, plan, usable_cpus  # noqa: E402

PROG = "vexlar-session"
DATABASE = "session.sqlite"
MERGE_SPEC = "merge-spec.json"
MERGE_OUTCOME = "merge.json"
MERGE_FAILED = "merge-failed.json"
MERGE_LOG = "merge.log"
MERGE_JOB = "merge"
# Bumped when the processing of a run changes what it writes, so that every run is
# done again.
ROAD_VERSION = 1


# ---------------------------------------------------------------------------
# Options


def camera_length(text: str) -> dict:
    """An argparse type: NOMINAL=DISTANCE, one entry of the calibration table."""
    nominal, sep, distance = text.partition("=")
    try:
        if not sep:
            raise ValueError
        return {"nominal": parse_number(nominal), "distance": parse_number(distance)}
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: NOMINAL=DISTANCE wanted, such as "
                                         "1200=530.5") from None


def parser() -> argparse.ArgumentParser:
    p = Options(PROG, description="Takes a microscope session of many runs from raw frames to "
                                  "one merged data set.")
    commands = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    made = commands.add_parser("profile", help="write an instrument profile",
                               description="Writes an instrument profile from the instrument "
                                           "options vexlar-experiment takes.")
    options.add_geometry(made, required=False, per_run=False)
    experiment_command.add_exposure_and_masks(made)
    made.add_argument("--camera-length", type=camera_length, action="append", default=[],
                      metavar="NOMINAL=DISTANCE",
                      help="one entry of the camera-length calibration: the nominal camera "
                           "length a run's vexlar-run.json names, and its distance in mm "
                           "(repeatable; with or instead of --distance)")
    made.add_argument("--sum", type=integer, default=1, metavar="S",
                      help="raw frames summed into one file, vexlar's -s [1]")
    made.add_argument("--beam-centre", type=numbers(2), metavar="X,Y",
                      help="one beam centre for every run [found from each run's frames]")
    made.add_argument("-o", "--output", required=True, metavar="FILE",
                      help="the profile to write, - for standard output")

    go = commands.add_parser("run", help="process a session folder",
                             description="Processes every run of SESSION_DIR (a folder a run, "
                                         "holding frame_value_*.bin) and merges them.")
    go.add_argument("session", metavar="SESSION_DIR", help="the session's folder of run folders")
    go.add_argument("--profile", required=True, metavar="FILE",
                    help="the instrument profile (vexlar-session profile writes one)")
    go.add_argument("-o", "--output", required=True, metavar="OUT",
                    help="folder for the session's files (made if missing)")
    go.add_argument("--nxmx", action="store_true",
                    help="convert each run into one NXmx file (vexlar-nxmx) instead of CBF files")
    go.add_argument("--jobs", type=integer, metavar="N",
                    help="runs processed at once [as many as the processors allow; with "
                         "--slurm, all]")
    go.add_argument("--nproc", type=integer, metavar="N",
                    help="processors a run's DIALS steps use [at most 4]")
    go.add_argument("--watch", action="store_true",
                    help="follow the session folder as it is collected until SIGINT or SIGTERM")
    go.add_argument("--quiet-time", type=number, default=60.0, metavar="S",
                    help="with --watch, a run is complete when no frame came for S seconds "
                         "(or its marker file or expected frame count is there) [60]")
    go.add_argument("--marker", default=runs.MARKER, metavar="NAME",
                    help=f"with --watch, the file that marks a run complete [{runs.MARKER}]")
    go.add_argument("--poll", type=number, default=5.0, metavar="S",
                    help="with --watch, seconds between looks at the session folder [5]")
    go.add_argument("--slurm", action="store_true",
                    help="process each run as a Slurm job (sbatch), the merge too")
    go.add_argument("--partition", metavar="P", help="with --slurm, sbatch's --partition")
    go.add_argument("--account", metavar="A", help="with --slurm, sbatch's --account")
    go.add_argument("--time", metavar="T", help="with --slurm, sbatch's --time for each job")
    go.add_argument("--sbatch-option", action="append", default=[], metavar="OPT",
                    help="with --slurm, one more sbatch argument, passed on as written "
                         "(repeatable)")
    return p


# ---------------------------------------------------------------------------
# vexlar-session profile


def profile_from_options(args) -> dict:
    """The profile the options describe, as given (its defaults left to the reader),
    if it passes the profile's rules; Refusal for a value that breaks them or for a
    missing one."""
    if args.distance is None and args.calibration is None and not args.camera_length:
        raise Refusal("give --distance, --calibration or --camera-length NOMINAL=DISTANCE")
    if args.axis is None and args.axis_angle is None and args.axis_azimuth is None:
        raise Refusal("give --axis, --axis-angle or --axis-azimuth")
    if args.oscillation is None:
        raise Refusal("give --oscillation")
    values = options.geometry_values(args)
    if args.exposure is not None:
        finite("--exposure", args.exposure, positive=True)
    values.update(exposure=args.exposure, untrusted=list(args.untrusted))
    if values["voltage_kv"] is None and values["wavelength"] is None:
        values["voltage_kv"] = 200.0
    if values["calibration"] is not None:
        wavelength = values["wavelength"] or experiment.electron_wavelength(values["voltage_kv"])
        values["distance"] = experiment.distance_from_calibration(values["calibration"],
                                                                  wavelength)
    beam = {"wavelength": values["wavelength"]} if values["voltage_kv"] is None else \
        {"voltage_kv": values["voltage_kv"]}
    detector = {}
    if values["distance"] is not None:
        detector["distance"] = values["distance"]
    if args.camera_length:
        detector["camera_lengths"] = args.camera_length
    if args.beam_centre is not None:
        detector["beam_centre"] = finite("--beam-centre", args.beam_centre)
    detector["untrusted"] = values["untrusted"]
    goniometer = {"axis": values["axis"]} if values["axis"] is not None else \
        {"axis_angle": values["axis_angle"]}
    goniometer.update(oscillation=values["oscillation"], start=values["start"])
    if values["exposure"] is not None:
        goniometer["frame_time"] = values["exposure"]
    made = {"format": profile.FORMAT, "version": profile.VERSION, "beam": beam,
            "detector": detector, "goniometer": goniometer,
            "frames": {"sum": whole("--sum", args.sum), "divisor": values["divisor"]}}
    try:
        profile.check(made)
    except DescriptionError as error:
        raise Refusal(f"the profile would break its rules: {error}") from None
    return made


def write_profile(args) -> int:
    made = profile_from_options(args)
    write_text(args.output, profile.dumps(made))
    where = "standard output" if args.output == "-" else args.output
    tell(PROG, f"wrote {where}")
    return 0


# ---------------------------------------------------------------------------
# vexlar-session run


def programs(nxmx: bool) -> dict:
    """The programs a run's processing calls: vexlar (and vexlar-nxmx), as the
    environment variables VEXLAR and VEXLAR_NXMX name them, else as found on PATH;
    Refusal when one is not there. DIALS's programs are looked up on PATH by each job."""
    found = {}
    for name, variable in (("vexlar", "VEXLAR"), ("vexlar-nxmx", "VEXLAR_NXMX")):
        if name == "vexlar-nxmx" and not nxmx:
            continue
        path = os.environ.get(variable) or shutil.which(name)
        if not path or not os.access(path, os.X_OK):
            raise Refusal(f"{name}: not found on PATH (nor named by {variable})")
        found[name] = os.path.abspath(path)
    if shutil.which("dials.import") is None:
        raise Refusal("dials.import: not found on PATH (is DIALS installed?)")
    return found


class Stop:
    """SIGINT and SIGTERM, caught: `signal` is the number of the first that came
    (None while none has). The driver looks at it between its steps."""

    def __init__(self):
        self.signal = None
        self._old = {}
        for number in (signal.SIGINT, signal.SIGTERM):
            self._old[number] = signal.signal(number, self._caught)

    def _caught(self, number, frame):
        if self.signal is None:
            self.signal = number

    def restore(self):
        for number, handler in self._old.items():
            signal.signal(number, handler)


class Driver:
    """One `vexlar-session run`: the loop of the module's docstring."""

    def __init__(self, args, profile_: dict, executor, cpus_per_job: int, merge_cpus: int,
                 found_programs: dict, db: state.State, stop: Stop):
        self.args, self.profile, self.executor = args, profile_, executor
        self.session = os.path.abspath(args.session)
        self.out = os.path.abspath(args.output)
        self.runs_dir = os.path.join(self.out, "runs")
        self.cpus_per_job, self.merge_cpus = cpus_per_job, merge_cpus
        self.programs, self.db, self.stop = found_programs, db, stop
        self.pending: dict[str, dict] = {}     # name -> what submit needs
        self.merge_id: int | None = None       # the merge running, if any
        self.merge_inputs: str | None = None
        self.merge_before: tuple | None = None
        self._fingerprints: dict[tuple, str] = {}
        self.started = time.time()

    def say(self, text: str) -> None:
        tell(PROG, text)

    # -- finding the runs to do -----------------------------------------------

    def fingerprint(self, frames: runs.RunFrames) -> str:
        key = (frames.name, tuple(frames.files), _mtime(os.path.join(frames.path,
                                                                      profile.RUN_FILE)))
        if key not in self._fingerprints:
            self._fingerprints[key] = runs.fingerprint(frames)
        return self._fingerprints[key]

    def scan(self) -> None:
        """Looks at every run folder; queues the runs to process (new, changed, left
        unfinished), records the ones that cannot be processed as failed."""
        try:
            names = runs.discover(self.session)
        except OSError as error:
            raise Refusal(f"{self.args.session}: {error.strerror or error}") from None
        busy = set(self.executor.running()) | set(self.pending)
        for name in names:
            if name in busy:
                continue
            frames = runs.look(self.session, name)
            try:
                values, run_file = profile.load_run_file(frames.path)
                problem = None
            except profile.ProfileError as error:
                values, run_file, problem = {}, None, ("run file", str(error))
            if self.args.watch:
                ended = runs.complete(frames, expected=values.get("frames"),
                                      quiet_seconds=self.args.quiet_time, marker=self.args.marker)
                if ended is None:
                    self.waiting(name)
                    continue
            fingerprint = self.fingerprint(frames)
            resolved = None
            if problem is None and frames.problem is not None:
                problem = ("frames", frames.problem)
            if problem is None:
                try:
                    resolved = profile.resolve(self.profile, values,
                                               run_file or os.path.join(frames.path,
                                                                        profile.RUN_FILE))
                except profile.ProfileError as error:
                    problem = ("run file", str(error))
            settings = self.settings(resolved)
            record = self.db.run(name)
            if record is not None and record.current(fingerprint, settings) and \
                    self.files_there(record):
                continue
            if problem is not None:
                self.db.set_run(name, fingerprint, settings, "failed", step=problem[0],
                                reason=problem[1], finished=time.time(),
                                figures={"frames": len(frames.numbers)})
                self.say(f"run {name}: failed at {problem[0]}: {problem[1]}")
                continue
            self.pending[name] = {"frames": frames, "fingerprint": fingerprint,
                                  "settings": settings, "values": resolved,
                                  "centre_from": self.centre_from(values, run_file)}

    def settings(self, resolved: dict | None) -> str:
        """The fingerprint of what a run is processed with besides its frames."""
        values = None if resolved is None else \
            {k: v for k, v in resolved.items() if k != "expected_frames"}
        return profile.fingerprint({"values": values, "nxmx": self.args.nxmx,
                                    "road": ROAD_VERSION})

    def centre_from(self, values: dict, run_file: str | None) -> str | None:
        if values.get("beam_centre") is not None:
            return f"given in {run_file}"
        if self.profile["detector"].get("beam_centre") is not None:
            return "given in the profile"
        return None

    def files_there(self, record: state.RunRecord) -> bool:
        """False when a run recorded done has lost its outcome (its folder removed)."""
        if record.status != "done":
            return True
        return os.path.isfile(os.path.join(self.runs_dir, record.name, process_run.OUTCOME))

    def waiting(self, name: str) -> None:
        record = self.db.run(name)
        if record is None:
            self.db.set_run(name, "", "", "waiting", reason="still being collected")

    # -- running jobs ----------------------------------------------------------

    def spec(self, name: str, todo: dict) -> dict:
        frames = todo["frames"]
        return {
            "name": name,
            "frames_dir": frames.path,
            "first": frames.first,
            "last": frames.last,
            "numbers": frames.numbers,
            "missing": frames.missing,
            "readout": list(frames.readout),
            "values": todo["values"],
            "beam_centre_from": todo["centre_from"],
            "run_dir": os.path.join(self.runs_dir, name),
            "nxmx": self.args.nxmx,
            "nproc": self.cpus_per_job,
            "programs": self.programs,
        }

    def submit_runs(self) -> None:
        # --jobs bounds the jobs in flight on a cluster too.
        slots = self.executor.slots() if self.args.jobs is None else \
            min(self.executor.slots(), self.args.jobs)
        while self.pending and len(self.executor.running()) < slots and \
                self.stop.signal is None:
            name = sorted(self.pending)[0]
            todo = self.pending.pop(name)
            run_dir = os.path.join(self.runs_dir, name)
            os.makedirs(run_dir, exist_ok=True)
            for stale in (process_run.OUTCOME, process_run.JOB_LOG):
                _remove(os.path.join(run_dir, stale))
            spec_path = os.path.join(run_dir, process_run.SPEC)
            pending_file.write_file(spec_path, (json.dumps(self.spec(name, todo), indent=1)
                                                + "\n").encode("utf-8"))
            job = Job(name=name, argv=[sys.executable, "-m", "vexlar.session.process_run",
                                       spec_path],
                      cwd=run_dir, log=os.path.join(run_dir, process_run.JOB_LOG),
                      cpus=self.cpus_per_job)
            self.db.set_run(name, todo["fingerprint"], todo["settings"], "queued",
                            started=time.time())
            try:
                job_id = self.executor.submit(job)
            except ExecutorError as error:
                self.db.update_run(name, status="failed", step="job", reason=str(error),
                                   finished=time.time())
                self.say(f"run {name}: failed: {error}")
                continue
            self.db.update_run(name, event="running", status="running", job_id=job_id)
            self.say(f"run {name}: processing (job {job_id})")

    def finished(self, done) -> None:
        if done.name == MERGE_JOB:
            self.merge_finished(done)
            return
        run_dir = os.path.join(self.runs_dir, done.name)
        outcome = _read_json(os.path.join(run_dir, process_run.OUTCOME))
        now = time.time()
        if outcome is None:
            reason = done.reason or "the job ended without recording an outcome"
            tail = _last_line(os.path.join(run_dir, process_run.JOB_LOG))
            self.db.update_run(done.name, status="failed", step="job",
                               reason=reason + (f": {tail}" if tail else ""), finished=now,
                               job_id=done.job_id)
            self.say(f"run {done.name}: failed: {reason}")
            return
        figures = dict(outcome.get("figures", {}), warnings=outcome.get("warnings", []))
        record = self.db.run(done.name)
        self.db.update_run(done.name, status="done" if outcome["ok"] else "failed",
                           step=outcome["step"], reason=outcome.get("reason") or None,
                           finished=now, seconds=outcome.get("seconds", {}), figures=figures,
                           job_id=done.job_id)
        took = now - (record.started or now) if record else 0.0
        if outcome["ok"]:
            cell = ", ".join(f"{v:.2f}" for v in figures.get("cell", []))
            self.say(f"run {done.name}: done in {took:.0f} s, cell {cell}")
        else:
            self.say(f"run {done.name}: failed at {outcome['step']}: {outcome.get('reason')}")

    # -- the merge -------------------------------------------------------------

    def merge_runs(self) -> list[dict]:
        merged = []
        for record in self.db.all_runs():
            if record.status != "done":
                continue
            run_dir = os.path.join(self.runs_dir, record.name)
            merged.append({"name": record.name,
                           "expt": os.path.join(run_dir, "dials", "integrated.expt"),
                           "refl": os.path.join(run_dir, "dials", "integrated.refl"),
                           "cell": record.figures.get("cell"),
                           "xds_inp": os.path.join(run_dir, "XDS.INP"),
                           "fingerprint": record.fingerprint, "settings": record.settings})
        return merged

    def merge_wanted(self) -> list[dict] | None:
        """The runs to merge when a merge is due: no run left to do, at least one run
        processed, and no merge yet of these runs as they now are."""
        if self.pending or self.executor.running() or self.stop.signal is not None:
            return None
        merged = self.merge_runs()
        if not merged:
            return None
        inputs = profile.fingerprint([(m["name"], m["fingerprint"], m["settings"]) for m in merged])
        last = self.db.last_merge()
        if last is not None and last.inputs == inputs and (
                last.status == "failed" or os.path.isfile(os.path.join(self.out, "merged.mtz"))):
            return None
        self.merge_inputs = inputs
        return merged

    def submit_merge(self, merged: list[dict]) -> None:
        """The merge as one job (merge_job), given the runs processed and, for its
        account of every crystal left out, the runs that failed with their reasons."""
        failed = {r.name: f"failed at {r.step}: {r.reason}" for r in self.db.all_runs()
                  if r.status == "failed"}
        spec = {"runs": [{k: m[k] for k in ("name", "expt", "refl", "cell", "xds_inp")}
                         for m in merged],
                "failed": failed, "out": self.out, "nproc": self.merge_cpus}
        _remove(os.path.join(self.out, MERGE_FAILED))
        self.merge_before = _identity(os.path.join(self.out, MERGE_OUTCOME))
        spec_path = os.path.join(self.out, MERGE_SPEC)
        pending_file.write_file(spec_path, (json.dumps(spec, indent=1) + "\n").encode("utf-8"))
        log = os.path.join(self.out, MERGE_LOG)
        _remove(log)
        # Under the merge's lock: one left running by a killed session ends first.
        job = Job(name=MERGE_JOB, argv=[sys.executable, "-m", "vexlar.session.exclusive",
                                        os.path.join(self.out, ".merge.lock"), sys.executable,
                                        "-m", "vexlar.session.merge_job", spec_path],
                  cwd=self.out, log=log, cpus=self.merge_cpus)
        try:
            job_id = self.executor.submit(job)
        except ExecutorError as error:
            merge_id = self.db.start_merge(self.merge_inputs, "")
            self.db.finish_merge(merge_id, False, str(error), {})
            self.say(f"merge: failed: {error}")
            return
        self.merge_id = self.db.start_merge(self.merge_inputs, job_id)
        self.say(f"merging {len(merged)} runs (job {job_id})")

    def merge_finished(self, done) -> None:
        """Records the merge's outcome: OUT/merge-failed.json names the step and the
        reason of a merge that could not be done; a new OUT/merge.json (the one
        before the job was submitted does not count) the outcome of one that was."""
        failed = _read_json(os.path.join(self.out, MERGE_FAILED))
        path = os.path.join(self.out, MERGE_OUTCOME)
        outcome = _read_json(path) if _identity(path) != self.merge_before else None
        if failed is not None:
            reason = f"{failed.get('step')}: {failed.get('reason')}"
            self.db.finish_merge(self.merge_id, False, reason, {})
            self.say(f"merge: failed at {reason}")
        elif outcome is None:
            reason = done.reason or "the merge ended without recording an outcome"
            tail = _last_line(os.path.join(self.out, MERGE_LOG))
            self.db.finish_merge(self.merge_id, False, reason + (f": {tail}" if tail else ""), {})
            self.say(f"merge: failed: {reason}")
        else:
            self.db.finish_merge(self.merge_id, True, None, outcome)
            self.say(f"merged {len(outcome.get('chosen', []))} runs in "
                     f"{outcome.get('space_group')} into "
                     f"{os.path.join(self.args.output, 'merged.mtz')}")
            if outcome.get("xia2_multiplex"):
                # The one line on standard output: the same merge for xia2's users.
                print(shlex.join(outcome["xia2_multiplex"]), flush=True)
        self.merge_id = None

    def write_report(self) -> None:
        try:
            written = report.write(self.out, self.db, wall_seconds=time.time() - self.started)
        except OSError as error:
            self.say(f"the report could not be written: {error.strerror or error}")
            return
        self.say(f"report: {os.path.join(self.args.output, os.path.basename(written))}")

    # -- the loop --------------------------------------------------------------

    def loop(self) -> int:
        for name in self.db.interrupted():
            self.say(f"run {name}: left unfinished by an earlier session; done again")
        for name in self.db.failed_by_executor():
            self.say(f"run {name}: its job failed in an earlier session; done again")
        # A session that finds nothing to do leaves every file as it was, the report too.
        next_scan, changed = 0.0, not os.path.exists(os.path.join(self.out, report.HTML))
        while self.stop.signal is None:
            if time.monotonic() >= next_scan:
                before = len(self.pending)
                self.scan()
                changed |= len(self.pending) != before
                # Without --watch the session is what the folder holds at the start.
                next_scan = time.monotonic() + self.args.poll if self.args.watch else float("inf")
            self.submit_runs()
            if self.merge_id is None:
                merged = self.merge_wanted()
                if merged is not None:
                    self.submit_merge(merged)
            if not self.executor.running() and not self.pending:
                if changed:
                    self.write_report()
                    changed = False
                if not self.args.watch:
                    break
                time.sleep(max(0.0, min(1.0, next_scan - time.monotonic())))
                continue
            for done in self.executor.wait_any(min(1.0, self.args.poll)):
                if self.stop.signal is None or done.name == MERGE_JOB:
                    self.finished(done)
                changed = True
        if self.stop.signal is not None:
            return self.stopped()
        return self.summary()

    def stopped(self) -> int:
        name = signal.Signals(self.stop.signal).name
        self.say(f"{name}: stopping; the runs still running are done again next time")
        self.executor.cancel_all()
        self.executor.wait_any(0)
        self.db.interrupted()
        self.db.event(None, "stopped", name)
        self.write_report()
        return 0 if self.args.watch else 128 + self.stop.signal

    def summary(self) -> int:
        records = self.db.all_runs()
        done = sum(r.status == "done" for r in records)
        failed = sum(r.status == "failed" for r in records)
        self.say(f"{len(records)} runs: {done} processed, {failed} failed")
        last = self.db.last_merge()
        if last is None:
            self.say("no merged data: no run was processed")
        elif last.status != "done":
            self.say(f"no merged data: the merge failed: {last.reason}")
        return 0 if last is not None and last.status == "done" else 1


def run_session(args) -> int:
    """`vexlar-session run`: its exit status (0: every run has its outcome and the
    merge is done; 1: a refusal, or nothing could be merged; 128 + the signal when
    stopped by one without --watch, 0 with --watch)."""
    if not os.path.isdir(args.session):
        raise Refusal(f"{args.session}: not a folder")
    profile_ = profile.load(args.profile)
    if args.jobs is not None:
        whole("--jobs", args.jobs, 1, 100000)
    if args.nproc is not None:
        whole("--nproc", args.nproc, 1, 1024)
    finite("--quiet-time", args.quiet_time, positive=True)
    finite("--poll", args.poll, positive=True)
    found = programs(args.nxmx)
    # The database, once open: the Slurm commands that submit and cancel go into its
    # events (its polls would flood them).
    opened: dict = {}

    def recorded(argv: list[str]) -> None:
        if os.path.basename(argv[0]) in ("sbatch", "scancel") and "db" in opened:
            opened["db"].event(None, "slurm", shlex.join(argv))

    if args.slurm:
        from vexlar.session.executors.slurm import SlurmExecutor, time_limit_error

        if args.time is not None and time_limit_error(args.time):
            raise Refusal(f"--time: {time_limit_error(args.time)}")
        cpus_per_job = args.nproc or 4
        executor = SlurmExecutor(partition=args.partition, account=args.account, time=args.time,
                                 sbatch_options=args.sbatch_option, record=recorded)
        merge_cpus = cpus_per_job
    else:
        if args.partition or args.account or args.time or args.sbatch_option:
            raise Refusal("--partition, --account, --time and --sbatch-option go with --slurm")
        try:
            slots, cpus_per_job = plan(args.jobs, args.nproc)
        except ValueError as error:
            raise Refusal(str(error)) from None
        executor = LocalExecutor(slots)
        merge_cpus = min(4, usable_cpus())
    try:
        os.makedirs(os.path.join(args.output, "runs"), exist_ok=True)
    except OSError as error:
        raise Refusal(f"{args.output}: {error.strerror or error}") from None
    lock = _session_lock(args.output)
    try:
        try:
            db = state.State(os.path.join(args.output, DATABASE))
        except state.StateError as error:
            raise Refusal(str(error)) from None
        opened["db"] = db
        stop = Stop()
        try:
            return Driver(args, profile_, executor, cpus_per_job, merge_cpus, found, db,
                          stop).loop()
        finally:
            stop.restore()
            db.close()
    finally:
        os.close(lock)


def _session_lock(out: str) -> int:
    """A lock on OUT held while this command runs; Refusal when another holds it."""
    path = os.path.join(out, ".session.lock")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise Refusal(f"{out}: another vexlar-session is working on this folder") from None
    return fd


def _mtime(path: str) -> int | None:
    try:
        return os.stat(path).st_mtime_ns
    except OSError:
        return None


def _identity(path: str) -> tuple | None:
    """What tells a file (links followed) from the one at `path` before: its device,
    inode and modification time; None when there is none."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino, info.st_mtime_ns


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _read_json(path: str):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _last_line(path: str) -> str:
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.fstat(f.fileno()).st_size - 4096))
            lines = [line.strip() for line in f.read().decode("utf-8", "replace").splitlines()]
    except OSError:
        return ""
    lines = [line for line in lines if line]
    return lines[-1][:300] if lines else ""


def sbatch_options_joined(argv: list[str]) -> list[str]:
    """`argv` with each --sbatch-option joined to its value, so that a value that is
    itself an option (--sbatch-option --qos=short) is taken as the value."""
    joined, at = [], 0
    while at < len(argv):
        if argv[at] == "--":
            return joined + argv[at:]
        if argv[at] == "--sbatch-option" and at + 1 < len(argv):
            joined.append(f"--sbatch-option={argv[at + 1]}")
            at += 2
        else:
            joined.append(argv[at])
            at += 1
    return joined


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parser().parse_args(sbatch_options_joined(argv))

    def body():
        try:
            if args.command == "profile":
                return write_profile(args)
            return run_session(args)
        except (profile.ProfileError, ExecutorError) as error:
            # An executor that lost its cluster (squeue silent for long, scancel refused)
            # ends the session with its one line; the next start resumes.
            raise Refusal(str(error)) from None

    return run(PROG, body)


if __name__ == "__main__":
    interrupt.exit_after(main)
