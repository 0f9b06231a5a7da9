# SPDX-License-Identifier: BSD-3-Clause
"""Jobs as Slurm batch jobs: each job is one `sbatch` submission, its end read back
from the controller.

Every Slurm program the session runs is called from this module alone, through
`_call`, with its arguments built as a list from values and recorded. A job reaches
Slurm as `sbatch --parsable --job-name ... --wrap "exec COMMAND"`, where COMMAND is
the job's argv quoted for the shell that sbatch wraps it in, so that each argument
arrives as it was given; the shell becomes the command, so that the job's exit code
is the command's own and Slurm's signals (cancel, time limit) reach it directly.

How a job's end is read. `squeue` lists the jobs still pending or running; a job it
no longer lists has ended, and its final state and exit code come from accounting
(`sacct`) where the cluster keeps it, or else from the controller's own memory of
the job (`scontrol show job`), which lasts MinJobAge seconds after the end (300 by
default: far longer than one poll). A small cluster, or a test's one-machine
cluster, often runs without accounting (no slurmdbd); `scontrol show config` says
which holds.

A job ended well when Slurm says COMPLETED with exit code 0:0; any other end
(FAILED, CANCELLED, TIMEOUT, NODE_FAIL, OUT_OF_MEMORY, ...) is a failed job whose
reason names the state and the exit code as Slurm gives it (status:signal).
"""
from __future__ import annotations

import os
import re
import shlex
import subprocess
from time import monotonic, sleep
from collections.abc import Callable, Sequence

from vexlar.session.executors.base import Executor, ExecutorError, Finished, Job

# States after which a job never runs again (a requeued job goes back to PENDING).
ENDED_STATES = frozenset({
    "COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY",
    "PREEMPTED", "BOOT_FAIL", "DEADLINE", "REVOKED", "SPECIAL_EXIT"})

# How long the controller may stay unreachable before the executor gives up on it: a
# real cluster's controller is restarted now and then, and its jobs go on meanwhile.
PATIENCE_SECONDS = 900.0
# How long accounting may lag behind a job that squeue no longer lists.
ACCOUNTING_LAG_SECONDS = 300.0
# One Slurm command's longest wait for the controller.
CALL_TIMEOUT_SECONDS = 120.0

# --time as sbatch reads it: minutes, minutes:seconds, hours:minutes:seconds,
# days-hours, days-hours:minutes, days-hours:minutes:seconds, or no limit.
_TIME_LIMIT = re.compile(r"\d+(:\d+(:\d+)?)?|\d+-\d+(:\d+(:\d+)?)?|UNLIMITED|INFINITE",
                         re.IGNORECASE)


def time_limit_error(text: str) -> str | None:
    """Why `text` is not a time limit that sbatch's --time takes, or None when it is."""
    if _TIME_LIMIT.fullmatch(text):
        return None
    return (f"'{text}' is not a Slurm time limit (minutes, MM:SS, HH:MM:SS, D-HH, "
            "D-HH:MM or D-HH:MM:SS)")


class SlurmExecutor(Executor):
    """Submits each job to Slurm with the cluster's settings given here, the same for
    every job: `partition`, `account`, `time` (sbatch's --time) when given, then
    `sbatch_options`, each one sbatch argument as written (e.g. "--qos=short").
    Asks the controller at most once every `poll_seconds`. Every Slurm command line
    run is appended to `commands` and handed to `record` when given."""

    def __init__(self, partition: str | None = None, account: str | None = None,
                 time: str | None = None, sbatch_options: Sequence[str] = (),
                 poll_seconds: float = 5.0,
                 record: Callable[[list[str]], None] | None = None):
        self.partition = partition
        self.account = account
        self.time = time
        self.sbatch_options = list(sbatch_options)
        self.poll_seconds = poll_seconds
        self.commands: list[list[str]] = []
        self._record = record
        self._names: dict[str, str] = {}  # job id -> name, for jobs not yet reported
        self._left_queue: dict[str, float] = {}  # job id -> when squeue stopped listing it
        self._accounting: bool | None = None
        self._unreachable_since: float | None = None
        self._next_poll = 0.0

    # The calls to Slurm: each builds its command line from values and reads the answer.

    def _call(self, argv: list[str]) -> subprocess.CompletedProcess:
        """Runs one Slurm command, recorded. A command that gets no answer within
        CALL_TIMEOUT_SECONDS is ended and reads as failed (status -1), as one the
        controller refused. Raises ExecutorError when the program is not there."""
        self.commands.append(argv)
        if self._record is not None:
            self._record(argv)
        try:
            return subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                  timeout=CALL_TIMEOUT_SECONDS)
        except FileNotFoundError:
            raise ExecutorError(f"{argv[0]}: not found (is Slurm's client installed and on PATH?)")
        except subprocess.TimeoutExpired:
            return subprocess.CompletedProcess(
                argv, -1, "", f"{argv[0]}: no answer from Slurm in {CALL_TIMEOUT_SECONDS:.0f} s")

    def sbatch_argv(self, job: Job) -> list[str]:
        """The sbatch command line that submits `job`. sbatch reads a % in the output
        file's name as a pattern (%j the job id): the log's own are doubled."""
        log = os.path.abspath(job.log).replace("%", "%%")
        argv = ["sbatch", "--parsable", f"--job-name={job.name}", f"--output={log}",
                f"--chdir={os.path.abspath(job.cwd)}", "--ntasks=1", f"--cpus-per-task={job.cpus}"]
        if self.partition:
            argv.append(f"--partition={self.partition}")
        if self.account:
            argv.append(f"--account={self.account}")
        if self.time:
            argv.append(f"--time={self.time}")
        argv += self.sbatch_options
        argv.append(f"--wrap=exec {shlex.join(job.argv)}")
        return argv

    def _active(self, ids: list[str]) -> set[str] | None:
        """The ids among `ids` that squeue lists as not yet ended; None when the
        controller could not be asked."""
        answer = self._call(["squeue", "--noheader", f"--jobs={','.join(ids)}", "--format=%i|%T"])
        if answer.returncode != 0:
            # Every id unknown to the controller: none of them is active.
            if "Invalid job id" in answer.stderr:
                return set()
            return None
        active = set()
        for line in answer.stdout.splitlines():
            job_id, _, state = line.strip().partition("|")
            if state and state.split()[0] not in ENDED_STATES:
                active.add(job_id)
        return active

    def _accounting_configured(self) -> bool:
        """Whether the cluster keeps accounting that sacct can read (asked once)."""
        if self._accounting is None:
            answer = self._call(["scontrol", "show", "config"])
            storage = re.search(r"^AccountingStorageType\s*=\s*(\S+)", answer.stdout, re.M)
            if answer.returncode != 0 or not storage:
                return False  # asked again next time
            self._accounting = storage.group(1) != "accounting_storage/none"
        return self._accounting

    def _ends_from_accounting(self, ids: list[str]) -> dict[str, tuple[str, str]]:
        """(state, exit code) of each job among `ids` that accounting holds as ended."""
        answer = self._call(["sacct", "--noheader", "--parsable2", "--allocations",
                             f"--jobs={','.join(ids)}", "--format=JobIDRaw,State,ExitCode"])
        ends = {}
        for line in answer.stdout.splitlines():
            fields = line.strip().split("|")
            if len(fields) == 3 and fields[0] in ids and fields[1]:
                state = fields[1].split()[0]  # "CANCELLED by 1000"
                if state in ENDED_STATES:
                    ends[fields[0]] = (state, fields[2])
        return ends

    def _end_from_controller(self, job_id: str) -> tuple[str, str] | None:
        """(state, exit code) of an ended job from the controller's memory; ("UNKNOWN",
        "") when it has forgotten the job, None when it was not reached or the job has
        not ended after all."""
        answer = self._call(["scontrol", "--oneliner", "show", "job", job_id])
        if answer.returncode != 0:
            return ("UNKNOWN", "") if "Invalid job id" in answer.stderr else None
        state = re.search(r"\bJobState=(\S+)", answer.stdout)
        code = re.search(r"\bExitCode=(\S+)", answer.stdout)
        if not state or state.group(1) not in ENDED_STATES:
            return None
        return state.group(1), code.group(1) if code else ""

    # The interface.

    def submit(self, job: Job) -> str:
        if job.name in self._names.values():
            raise ExecutorError(f"a job named {job.name} is already running")
        os.makedirs(os.path.dirname(os.path.abspath(job.log)), exist_ok=True)
        answer = self._call(self.sbatch_argv(job))
        job_id = answer.stdout.strip().split(";")[0]  # "ID" or "ID;CLUSTER"
        if answer.returncode != 0 or not re.fullmatch(r"\d+(_\d+)?", job_id):
            said = (answer.stderr.strip().splitlines() or ["no job id given"])[-1]
            raise ExecutorError(f"sbatch did not take job {job.name}: {said}")
        self._names[job_id] = job.name
        return job_id

    def running(self) -> list[str]:
        return list(self._names.values())

    def wait_any(self, timeout: float | None) -> list[Finished]:
        # The controller is asked at most once every poll_seconds, however often the
        # driver calls: a cluster's controller serves every user at once.
        deadline = None if timeout is None else monotonic() + timeout
        while self._names:
            now = monotonic()
            if now >= self._next_poll:
                self._next_poll = now + self.poll_seconds
                ended = self._poll()
                if ended:
                    return ended
                now = monotonic()
            if deadline is not None and now >= deadline:
                break
            wake = self._next_poll if deadline is None else min(self._next_poll, deadline)
            sleep(max(0.0, wake - now))
        return []

    def cancel_all(self) -> None:
        if not self._names:
            return
        answer = self._call(["scancel", *self._names])
        if answer.returncode != 0 and "already completing or completed" not in answer.stderr:
            said = (answer.stderr.strip().splitlines() or ["no reason given"])[-1]
            raise ExecutorError(f"scancel could not cancel every job: {said}")

    def _poll(self) -> list[Finished]:
        """The jobs found ended in one look at the controller (and accounting)."""
        ids = list(self._names)
        active = self._active(ids)
        now = monotonic()
        if active is None:
            if self._unreachable_since is None:
                self._unreachable_since = now
            elif now - self._unreachable_since > PATIENCE_SECONDS:
                raise ExecutorError(
                    f"squeue: no answer from Slurm for {PATIENCE_SECONDS:.0f} s; jobs "
                    f"{' '.join(ids)} may still be running")
            return []
        self._unreachable_since = None
        gone = [i for i in ids if i not in active]
        for job_id in active:
            self._left_queue.pop(job_id, None)  # back in the queue: requeued
        for job_id in gone:
            self._left_queue.setdefault(job_id, now)
        if not gone:
            return []
        if self._accounting_configured():
            ends = self._ends_from_accounting(gone)
            for job_id in gone:
                if job_id not in ends and now - self._left_queue[job_id] > ACCOUNTING_LAG_SECONDS:
                    ends[job_id] = ("UNKNOWN", "")
        else:
            ends = {}
            for job_id in gone:
                end = self._end_from_controller(job_id)
                if end is not None:
                    ends[job_id] = end
        return [self._finished(job_id, *ends[job_id]) for job_id in gone if job_id in ends]

    def _finished(self, job_id: str, state: str, exit_code: str) -> Finished:
        name = self._names.pop(job_id)
        self._left_queue.pop(job_id, None)
        if state == "COMPLETED" and exit_code in ("0:0", "0"):
            return Finished(name, True, "", job_id)
        if state == "UNKNOWN":
            return Finished(name, False, f"slurm: job {job_id} left the queue and Slurm no "
                            "longer knows how it ended", job_id)
        return Finished(name, False, f"slurm: {state} (job {job_id}, exit code {exit_code})",
                        job_id)
