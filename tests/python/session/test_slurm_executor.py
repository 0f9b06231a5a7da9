# SPDX-License-Identifier: BSD-3-Clause
"""The Slurm executor against a real Slurm: Debian's slurmctld, slurmd and munged on
this machine, started by each test class in a scratch folder of its own
(support/slurm_cluster.py) and stopped by it. What Slurm made of each submission is
read back with `scontrol show job`, independently of the executor.

CTest runs each test as its own process, each with its own cluster, all at once:
the time-limit case alone lasts a minute and more (Slurm's shortest limit is one
minute, checked every half minute). What the one-machine cluster does not show (ends
read from accounting, a job the controller has forgotten, a controller that does
not answer) is tested with stand-ins for Slurm's programs (StandIns).
"""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import slurm_cluster  # noqa: E402
from vexlar.session.executors.base import ExecutorError, Finished, Job  # noqa: E402
from vexlar.session.executors import slurm  # noqa: E402
from vexlar.session.executors.slurm import SlurmExecutor, time_limit_error  # noqa: E402

# The longest wait for jobs that end by themselves, and for one over a one-minute limit.
SECONDS = 120
TIMEOUT_SECONDS = 240


def controller_view(job_id: str) -> dict[str, str]:
    """The job's fields as the controller holds them (KEY=VALUE, values without spaces)."""
    answer = subprocess.run(["scontrol", "--oneliner", "show", "job", job_id],
                            capture_output=True, text=True, check=True)
    return dict(field.split("=", 1) for field in answer.stdout.split() if "=" in field)


def wait_for(executor: SlurmExecutor, count: int, seconds: float) -> dict:
    """The first `count` jobs of `executor` to end, by name, within `seconds`."""
    ended = {}
    deadline = time.monotonic() + seconds
    while len(ended) < count and time.monotonic() < deadline:
        for finished in executor.wait_any(timeout=deadline - time.monotonic()):
            ended[finished.name] = finished
    return ended


@unittest.skipIf(slurm_cluster.skip_reason(), slurm_cluster.skip_reason())
class OnOneMachine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = slurm_cluster.SlurmCluster(cpus=4)
        cls.cluster.start()
        cls.addClassCleanup(cls.cluster.stop)
        environment = mock.patch.dict(os.environ, {"SLURM_CONF": cls.cluster.conf})
        environment.start()
        cls.addClassCleanup(environment.stop)
        cls.scratch = tempfile.mkdtemp(prefix="vexlar-slurm-test-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, ignore_errors=True)

    def job(self, name: str, argv: list[str], cpus: int = 1, folder: str | None = None,
            log: str = "job.log") -> Job:
        cwd = os.path.join(self.scratch, folder or name)
        os.makedirs(cwd, exist_ok=True)
        return Job(name=name, argv=argv, cwd=cwd, log=os.path.join(cwd, "logs", log), cpus=cpus)

    def executor(self, **settings) -> SlurmExecutor:
        return SlurmExecutor(partition=self.cluster.partition, poll_seconds=0.2, **settings)

    def test_a_job_that_succeeds_is_ok_and_runs_as_submitted(self):
        # Arguments a shell would split, expand or glob arrive as they were given.
        arguments = ["two words", "it's", "$HOME", "*", ""]
        job = self.job("fine", [sys.executable, "-c",
                                "import os, sys; print(sys.argv[1:]); print(os.getcwd())",
                                *arguments], cpus=2,
                       # sbatch's patterns (%j) and a space in the folder and the log's name
                       folder="fine 100%", log="job %j.log")
        recorded = []
        executor = self.executor(account="crystals", time="7", record=recorded.append)
        job_id = executor.submit(job)
        self.assertEqual(executor.running(), ["fine"])
        ended = wait_for(executor, 1, SECONDS)
        self.assertEqual(ended, {"fine": Finished("fine", True, "", job_id)})
        self.assertEqual(executor.running(), [])
        with open(job.log) as f:
            self.assertEqual(f.read(), f"{arguments}\n{job.cwd}\n")
        seen = controller_view(job_id)
        for key, value in [("JobName", "fine"), ("Partition", self.cluster.partition),
                           ("Account", "crystals"), ("TimeLimit", "00:07:00"),
                           ("NumTasks", "1"), ("CPUs/Task", "2"),
                           ("JobState", "COMPLETED"), ("ExitCode", "0:0")]:
            self.assertEqual(seen.get(key), value, key)
        # Every Slurm command run is recorded, the submission first.
        self.assertEqual(recorded, executor.commands)
        self.assertEqual(recorded[0], executor.sbatch_argv(job))
        self.assertEqual({argv[0] for argv in recorded} - {"sbatch", "squeue", "scontrol"}, set())

    def test_a_failing_job_is_failed_with_its_exit_code(self):
        # The job's command is the batch job's process: its status, or the signal that
        # ended it, is the job's exit code (status:signal).
        executor = self.executor()
        cases = {"status-3": (["sh", "-c", "exit 3"], "FAILED", "3:0"),
                 "killed": (["sh", "-c", "kill -KILL $$"], "FAILED", "0:9")}
        ids = {name: executor.submit(self.job(name, argv)) for name, (argv, _, _) in cases.items()}
        ended = wait_for(executor, len(cases), SECONDS)
        for name, (_, state, code) in cases.items():
            self.assertEqual(ended.get(name), Finished(
                name, False, f"slurm: {state} (job {ids[name]}, exit code {code})", ids[name]))

    def test_cancelled_jobs_are_failed_as_cancelled(self):
        # One job holds the node's four cores, so the second waits in the queue: both
        # a running and a pending job are cancelled.
        executor = self.executor()
        running = executor.submit(self.job("holding", ["sleep", "300"], cpus=4))
        pending = executor.submit(self.job("waiting", ["sleep", "300"]))
        deadline = time.monotonic() + SECONDS
        while controller_view(running)["JobState"] != "RUNNING" and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(controller_view(pending)["JobState"], "PENDING")
        executor.cancel_all()
        ended = wait_for(executor, 2, SECONDS)
        self.assertEqual(set(ended), {"holding", "waiting"})
        for name, job_id in [("holding", running), ("waiting", pending)]:
            self.assertFalse(ended[name].ok)
            self.assertRegex(ended[name].reason,
                             rf"^slurm: CANCELLED \(job {job_id}, exit code \d+:\d+\)$")
        self.assertEqual(executor.running(), [])

    def test_a_job_over_its_time_limit_is_failed_as_timeout(self):
        executor = self.executor(time="1")
        job_id = executor.submit(self.job("too-long", ["sleep", "600"]))
        ended = wait_for(executor, 1, TIMEOUT_SECONDS)
        self.assertIn("too-long", ended)
        self.assertFalse(ended["too-long"].ok)
        self.assertRegex(ended["too-long"].reason,
                         rf"^slurm: TIMEOUT \(job {job_id}, exit code \d+:\d+\)$")
        self.assertEqual(controller_view(job_id)["TimeLimit"], "00:01:00")

    def test_extra_sbatch_options_reach_sbatch(self):
        # Each option is one sbatch argument, after the executor's own.
        executor = self.executor(sbatch_options=["--comment=vexlar-probe", "--nice=7",
                                                 "--export=ALL,VEXLAR_PROBE=reached"])
        job = self.job("probe", ["sh", "-c", 'echo "$VEXLAR_PROBE"'])
        job_id = executor.submit(job)
        self.assertTrue(wait_for(executor, 1, SECONDS)["probe"].ok)
        with open(job.log) as f:
            self.assertEqual(f.read(), "reached\n")
        seen = controller_view(job_id)
        self.assertEqual((seen["Comment"], seen["Nice"]), ("vexlar-probe", "7"))

    def test_a_submission_slurm_refuses_is_an_executor_error(self):
        executor = SlurmExecutor(partition="no-such-partition", poll_seconds=0.2)
        with self.assertRaisesRegex(ExecutorError,
                                    r"^sbatch did not take job refused: .*[Pp]artition"):
            executor.submit(self.job("refused", ["true"]))
        self.assertEqual(executor.running(), [])
        self.assertEqual(executor.wait_any(timeout=None), [])


@unittest.skipIf(slurm_cluster.skip_reason(), slurm_cluster.skip_reason())
class TwoClusters(unittest.TestCase):
    def test_two_clusters_at_once_keep_to_themselves(self):
        # As two test runs on one machine would start them: each cluster runs its own
        # jobs alone, and stopping one leaves the other running (its second core free
        # for one more job).
        with slurm_cluster.SlurmCluster(cpus=2) as first:
            with slurm_cluster.SlurmCluster(cpus=1) as second:
                self.assertNotEqual(os.path.dirname(first.conf), os.path.dirname(second.conf))
                submitted = {}
                for cluster in (first, second):
                    with mock.patch.dict(os.environ, {"SLURM_CONF": cluster.conf}):
                        executor = SlurmExecutor(poll_seconds=0.2)
                        submitted[cluster.conf] = executor.submit(Job(
                            "held", ["sleep", "300"], cluster.folder,
                            os.path.join(cluster.folder, "held.log"), 1))
                for cluster in (first, second):
                    listed = subprocess.run(["squeue", "--noheader", "--format=%i %j"],
                                            capture_output=True, text=True, check=True,
                                            env=cluster.environment())
                    self.assertEqual(listed.stdout.split(), [submitted[cluster.conf], "held"])
            with mock.patch.dict(os.environ, {"SLURM_CONF": first.conf}):
                executor = SlurmExecutor(poll_seconds=0.2)
                executor.submit(Job("after", ["true"], first.folder,
                                    os.path.join(first.folder, "after.log"), 1))
                self.assertTrue(wait_for(executor, 1, SECONDS)["after"].ok)


# Stand-ins for Slurm's programs, for what the one-machine cluster does not show: a
# cluster that keeps accounting (slurmdbd), a controller that has forgotten an ended
# job, a controller that does not answer. squeue lists no job (all have ended) or,
# while the file $DOWN exists, fails as an unreachable controller does; scontrol
# gives the configuration in $CONFIG and knows no job; sacct answers from $ACCOUNTING,
# as `sacct --parsable2` prints.
STAND_INS = {
    "sbatch": 'n=$(($(cat "$COUNTER" 2>/dev/null || echo 100) + 1)); echo $n > "$COUNTER"; '
              'echo "$n;site"',
    "squeue": '[ -e "$DOWN" ] && { echo "squeue: error: Socket timed out" >&2; exit 1; }; exit 0',
    "scontrol": 'case "$*" in "show config") cat "$CONFIG";; '
                '*) echo "slurm_load_jobs error: Invalid job id specified" >&2; exit 1;; esac',
    "sacct": 'cat "$ACCOUNTING"',
}
WITH_ACCOUNTING = "AccountingStorageType   = accounting_storage/slurmdbd\n"
WITHOUT_ACCOUNTING = "AccountingStorageType   = accounting_storage/none\n"


class StandIns(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.mkdtemp(prefix="vexlar-slurm-stand-ins-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        for program, body in STAND_INS.items():
            path = os.path.join(scratch, program)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\n{body}\n")
            os.chmod(path, 0o755)
        self.accounting = os.path.join(scratch, "accounting")
        self.config = os.path.join(scratch, "config")
        self.down = os.path.join(scratch, "down")
        self.configure(WITH_ACCOUNTING)
        environment = mock.patch.dict(os.environ, {
            "PATH": scratch + os.pathsep + os.environ["PATH"],
            "COUNTER": os.path.join(scratch, "counter"), "ACCOUNTING": self.accounting,
            "CONFIG": self.config, "DOWN": self.down})
        environment.start()
        self.addCleanup(environment.stop)
        self.scratch = scratch

    def configure(self, config: str) -> None:
        with open(self.config, "w") as f:
            f.write(config)

    def submit(self, executor: SlurmExecutor, count: int) -> list[str]:
        return [executor.submit(Job(f"run{i}", ["true"], self.scratch,
                                    os.path.join(self.scratch, "log"), 1))
                for i in range(count)]

    def test_ends_are_read_from_accounting(self):
        # (job's line in accounting or None while accounting lags, ok, reason)
        cases = [("COMPLETED|0:0", True, ""),
                 ("FAILED|2:0", False, "slurm: FAILED (job {}, exit code 2:0)"),
                 ("CANCELLED by 1000|0:15", False, "slurm: CANCELLED (job {}, exit code 0:15)"),
                 ("OUT_OF_MEMORY|0:125", False, "slurm: OUT_OF_MEMORY (job {}, exit code 0:125)"),
                 ("NODE_FAIL|0:0", False, "slurm: NODE_FAIL (job {}, exit code 0:0)"),
                 (None, None, None)]
        executor = SlurmExecutor(poll_seconds=0.01)
        ids = self.submit(executor, len(cases))
        with open(self.accounting, "w") as f:
            # An ended job's steps and a job of someone else's are not ours.
            f.write("".join(f"{job_id}|{line}\n{job_id}.batch|COMPLETED|0:0\n"
                            for job_id, (line, _, _) in zip(ids, cases) if line))
            f.write("99|FAILED|1:0\n")
        ended = {f.job_id: f for f in executor.wait_any(timeout=0)}
        # The job accounting does not hold yet is still waited for.
        self.assertEqual(executor.running(), [f"run{len(cases) - 1}"])
        self.assertEqual(ids[0], "101")
        for job_id, (line, ok, reason) in zip(ids, cases):
            if line:
                self.assertEqual(ended[job_id],
                                 Finished(f"run{ids.index(job_id)}", ok, reason.format(job_id),
                                          job_id), line)
        self.assertEqual(executor.commands[-1][0], "sacct")

    def test_the_controller_is_asked_at_most_once_a_poll(self):
        # However often the driver calls wait_any, squeue runs once a poll.
        executor = SlurmExecutor(poll_seconds=0.5)
        self.submit(executor, 1)
        with open(self.down, "w"):
            pass
        started = time.monotonic()
        while time.monotonic() - started < 1.2:
            self.assertEqual(executor.wait_any(timeout=0.05), [])
        asked = [argv for argv in executor.commands if argv[0] == "squeue"]
        self.assertIn(len(asked), (2, 3))  # at 0, 0.5 and 1 s; the last may come late


    def test_a_job_the_controller_forgot_without_accounting_is_failed(self):
        self.configure(WITHOUT_ACCOUNTING)
        executor = SlurmExecutor(poll_seconds=0.01)
        (job_id,) = self.submit(executor, 1)
        self.assertEqual(executor.wait_any(timeout=0), [Finished(
            "run0", False, f"slurm: job {job_id} left the queue and Slurm no longer knows how "
            "it ended", job_id)])

    def test_an_unreachable_controller_fails_no_job_until_patience_runs_out(self):
        with open(self.down, "w"):
            pass
        executor = SlurmExecutor(poll_seconds=0.01)
        self.submit(executor, 1)
        self.assertEqual(executor.wait_any(timeout=0.05), [])
        self.assertEqual(executor.running(), ["run0"])
        with mock.patch.object(slurm, "PATIENCE_SECONDS", 0.0):
            with self.assertRaisesRegex(ExecutorError, r"^squeue: no answer from Slurm for "):
                executor.wait_any(timeout=0.05)


class TimeLimits(unittest.TestCase):
    def test_the_time_limits_sbatch_takes(self):
        for text, taken in [("30", True), ("30:00", True), ("2:30:00", True), ("1-12", True),
                            ("1-12:30", True), ("1-12:30:15", True), ("UNLIMITED", True),
                            ("", False), ("1h", False), ("-5", False), ("1:2:3:4", False),
                            ("30 ", False), ("1-", False)]:
            self.assertEqual(time_limit_error(text) is None, taken, repr(text))
        self.assertIn("'1h'", time_limit_error("1h"))


if __name__ == "__main__":
    unittest.main()
