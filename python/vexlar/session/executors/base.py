# SPDX-License-Identifier: BSD-3-Clause
"""The one small interface between the session's driver and wherever its jobs run.

A job is one command (a run's processing, or the merge) that the driver hands over
whole: the executor starts it, says when it has ended and whether it ended well. It
knows nothing of what the command does; the command records its own outcome in its
output folder, and the executor reports only what it saw of the process or the job.
"""
from __future__ import annotations

from abc import ABC, abstractmethod
from dataclasses import dataclass


@dataclass(frozen=True)
class Job:
    """One command to run: `argv` in folder `cwd`, its standard output and error into
    file `log`, with `cpus` cores of its own. `name` is unique among the jobs of one
    executor and names the job in what it reports."""
    name: str
    argv: list[str]
    cwd: str
    log: str
    cpus: int


@dataclass(frozen=True)
class Finished:
    """A job that has ended: `ok` when its command exited with status 0; otherwise
    `reason` says how it ended (its status, a signal, the scheduler's state).
    `job_id` is what submit returned for it."""
    name: str
    ok: bool
    reason: str
    job_id: str


class Executor(ABC):
    """Runs jobs and reports their ends; every job submitted is reported once by
    wait_any, also one that was cancelled."""

    @abstractmethod
    def submit(self, job: Job) -> str:
        """Starts `job` (or queues it) and returns its id: a process id or a Slurm job
        id. Raises ExecutorError when the job could not be handed over."""

    @abstractmethod
    def wait_any(self, timeout: float | None) -> list[Finished]:
        """Waits until at least one job has ended, or `timeout` seconds have passed
        (None: as long as it takes), and returns the jobs that ended since the last
        call; empty after a timeout, or at once when no job is outstanding."""

    @abstractmethod
    def running(self) -> list[str]:
        """The names of the jobs submitted and not yet reported by wait_any."""

    @abstractmethod
    def cancel_all(self) -> None:
        """Stops every outstanding job; wait_any reports them as not ok."""

    def slots(self) -> int:
        """How many jobs the driver keeps submitted at once: a scheduler queues what
        it cannot start, so by default all of them."""
        return 1_000_000


class ExecutorError(Exception):
    """A job could not be handed to the executor, or the executor lost sight of it;
    the message is one line."""
