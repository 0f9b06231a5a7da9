# SPDX-License-Identifier: BSD-3-Clause
"""Jobs as processes on this machine.

At most `slots` jobs run at once, each given `cpus` processors, with slots x cpus
never above the processors this process may use (os.sched_getaffinity): the machine
is used, not over-committed. Each job runs in a session of its own, so that a Ctrl-C
at the terminal reaches the driver alone, which then ends the jobs itself
(SIGTERM to each job's process group, then SIGKILL to what is left of it, at the
latest after a grace time).
"""

from __future__ import annotations

import os
import signal
import subprocess
import time

from vexlar.session.executors.base import Executor, ExecutorError, Finished, Job

# How often a waiting driver looks at its processes, seconds.
POLL = 0.2
# How long a cancelled job may take to end before it is killed, seconds.
GRACE = 10.0


def usable_cpus() -> int:
    """The processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def plan(jobs: int | None, cpus_per_job: int | None, available: int | None = None,
         most_per_job: int = 4) -> tuple[int, int]:
    """(jobs at once, processors a job) for `available` processors: what is asked,
    else as many jobs of `most_per_job` processors (DIALS gains little beyond) as
    fit, never more processors in all than there are. Raises ValueError for a request
    that would over-commit the machine."""
    available = usable_cpus() if available is None else available
    if cpus_per_job is None:
        cpus_per_job = max(1, min(most_per_job, available // max(1, jobs or 1)))
    if jobs is None:
        jobs = max(1, available // cpus_per_job)
    if jobs * cpus_per_job > available:
        raise ValueError(f"{jobs} jobs of {cpus_per_job} processors need {jobs * cpus_per_job} "
                         f"processors; this machine gives {available}")
    return jobs, cpus_per_job


class LocalExecutor(Executor):
    """Runs jobs as processes here, up to `slots` at once (see the module)."""

    def __init__(self, slots: int, grace: float = GRACE):
        self._slots, self.grace = slots, grace
        self._running: dict[str, tuple[subprocess.Popen, Job]] = {}
        self._cancelled: list[Finished] = []

    def slots(self) -> int:
        return self._slots

    def submit(self, job: Job) -> str:
        if len(self._running) >= self._slots:
            raise ExecutorError(f"{job.name}: all {self._slots} slots are busy")
        try:
            with open(job.log, "ab") as log:
                process = subprocess.Popen(job.argv, cwd=job.cwd, stdin=subprocess.DEVNULL,
                                           stdout=log, stderr=subprocess.STDOUT,
                                           start_new_session=True)
        except OSError as error:
            raise ExecutorError(f"{job.name}: {job.argv[0]} cannot be started "
                                f"({error.strerror or error})") from None
        self._running[job.name] = (process, job)
        return str(process.pid)

    def running(self) -> list[str]:
        return sorted(self._running)

    def _ended(self) -> list[Finished]:
        done, self._cancelled = self._cancelled, []
        for name, (process, _) in list(self._running.items()):
            status = process.poll()
            if status is None:
                continue
            del self._running[name]
            if status == 0:
                done.append(Finished(name, True, "", str(process.pid)))
            elif status < 0:
                done.append(Finished(name, False, f"ended by signal {signal.Signals(-status).name}",
                                     str(process.pid)))
            else:
                done.append(Finished(name, False, f"exited with status {status}",
                                     str(process.pid)))
        return done

    def wait_any(self, timeout: float | None) -> list[Finished]:
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            done = self._ended()
            if done or not self._running:
                return done
            if deadline is not None and time.monotonic() >= deadline:
                return []
            left = POLL if deadline is None else max(0.0, min(POLL, deadline - time.monotonic()))
            time.sleep(left)

    def cancel_all(self) -> None:
        for process, _ in self._running.values():
            _signal_group(process, signal.SIGTERM)
        deadline = time.monotonic() + self.grace
        for process, _ in self._running.values():
            try:
                process.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
            # What the job started goes too, whether or not it heeded the SIGTERM.
            _signal_group(process, signal.SIGKILL)
            process.wait()
        self._cancelled += [Finished(name, False, "cancelled", str(process.pid))
                            for name, (process, _) in self._running.items()]
        self._running.clear()


def _signal_group(process: subprocess.Popen, number: int) -> None:
    try:
        os.killpg(process.pid, number)
    except ProcessLookupError:
        pass
