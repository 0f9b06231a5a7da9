# SPDX-License-Identifier: BSD-3-Clause
"""A whole session through Slurm gives the same merged data as on this machine.

One small simulated session (three crystals that belong and a nearly blank one,
from the session fixture's generator) is run twice at once, from the same raw
folders and profile: by `vexlar-session run` with its local executor, and with
`--slurm` on a one-machine Slurm this test starts (support/slurm_cluster.py). While
the Slurm session runs, the test cancels the blank crystal's job, which fails
either way (locally at indexing): its run must be recorded as failed with Slurm's
reason, and the merged data must not change. The two runs share the machine (two
cores each), so the pair takes about as long as one.
"""
from __future__ import annotations

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
from contextlib import closing

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import session_fixture  # noqa: E402
import slurm_cluster  # noqa: E402

SESSION = [sys.executable, "-m", "vexlar.session.command"]
BLANK = "xtal_04"
SLURM_SETTINGS = ["--account", "crystals", "--time", "30",
                  "--sbatch-option=--comment=vexlar-session"]
# The longest a whole small session may take, and the wait for the blank's job.
SECONDS = 900
QUEUE_SECONDS = 60


def merged_columns(path: str) -> dict:
    """The merged file's space group and each array's (indices, values, sigmas), read
    with iotbx's MTZ reader."""
    from iotbx import mtz

    content = mtz.object(path)
    columns = {"space group": str(content.space_group_info())}
    for array in content.as_miller_arrays():
        values = np.array(list(array.data()), dtype=float)
        sigmas = None if array.sigmas() is None else np.array(list(array.sigmas()), dtype=float)
        columns[array.info().label_string()] = (np.array(array.indices(), dtype=int), values,
                                                sigmas)
    return columns


def runs_table(out: str) -> dict:
    """name -> (status, step, reason, job_id) from the session's database."""
    with closing(sqlite3.connect(os.path.join(out, "session.sqlite"))) as db:
        rows = db.execute("SELECT name, status, step, reason, job_id FROM runs").fetchall()
    return {row[0]: row[1:] for row in rows}


def wait_all(processes: list, started: float, seconds: float) -> tuple[list, list]:
    """Each process's status and seconds from `started` to its end (None for one still
    running after `seconds`)."""
    statuses, took = [None] * len(processes), [None] * len(processes)
    while None in statuses and time.monotonic() - started < seconds:
        for i, process in enumerate(processes):
            if statuses[i] is None and process.poll() is not None:
                statuses[i], took[i] = process.returncode, time.monotonic() - started
        time.sleep(0.2)
    return statuses, [t or float("nan") for t in took]


def merge_outcome(out: str) -> dict:
    with open(os.path.join(out, "merge.json")) as f:
        return json.load(f)


@unittest.skipIf(slurm_cluster.skip_reason(), slurm_cluster.skip_reason())
class ThroughSlurm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="vexlar-slurm-session-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, ignore_errors=True)
        crystals = session_fixture.crystals_of([session_fixture.GOOD] * 3 +
                                               [session_fixture.BLANK],
                                               session_fixture.MONOCLINIC, "2/m", seed=7)
        assert crystals[3].name == BLANK
        session = session_fixture.write_session(
            os.path.join(cls.scratch, "session"), os.path.join(cls.scratch, "truth"), crystals,
            os.environ["VEXLAR_MAKE_SERIES"])
        profile = os.path.join(cls.scratch, "instrument.json")
        subprocess.run([*SESSION, "profile", *session_fixture.PROFILE_OPTIONS, "-o", profile],
                       check=True, capture_output=True)
        run = [*SESSION, "run", session.folder, "--profile", profile, "--nproc", "1"]
        cls.local = os.path.join(cls.scratch, "local")
        cls.slurm = os.path.join(cls.scratch, "slurm")

        cls.cluster = slurm_cluster.SlurmCluster(cpus=2)
        cls.cluster.start()
        cls.addClassCleanup(cls.cluster.stop)
        cls.environment = cls.cluster.environment()
        with open(os.path.join(cls.scratch, "local.out"), "w") as local_log, \
                open(os.path.join(cls.scratch, "slurm.out"), "w") as slurm_log:
            jobs, _ = session_fixture.fitting(2, 1)
            local = subprocess.Popen([*run, "-o", cls.local, "--jobs", str(jobs)],
                                     stdout=local_log, stderr=subprocess.STDOUT)
            through_slurm = subprocess.Popen(
                [*run, "-o", cls.slurm, "--slurm", "--partition", cls.cluster.partition,
                 *SLURM_SETTINGS], stdout=slurm_log, stderr=subprocess.STDOUT,
                env=cls.environment)
            try:
                started = time.monotonic()
                cls.cancelled = cls.cancel_when_queued(BLANK)
                cls.statuses, took = wait_all([local, through_slurm], started, SECONDS)
                print(f"\nlocal session {took[0]:.0f} s, through Slurm {took[1]:.0f} s (at once)",
                      file=sys.stderr)
            finally:
                for process in (local, through_slurm):
                    if process.poll() is None:
                        process.kill()
                        process.wait()
        cls.jobs = cls.controller_jobs()

    @classmethod
    def cancel_when_queued(cls, name: str) -> str:
        """Cancels the job named `name` once the session has submitted it; its id."""
        deadline = time.monotonic() + QUEUE_SECONDS
        while time.monotonic() < deadline:
            listed = subprocess.run(["squeue", "--noheader", f"--name={name}", "--format=%i"],
                                    capture_output=True, text=True, env=cls.environment)
            if listed.stdout.strip():
                job_id = listed.stdout.split()[0]
                subprocess.run(["scancel", job_id], check=True, env=cls.environment)
                return job_id
            time.sleep(0.1)
        raise AssertionError(f"no Slurm job {name} within {QUEUE_SECONDS} s")

    @classmethod
    def controller_jobs(cls) -> dict:
        """Job id -> the job's fields, for every job the cluster ran."""
        listed = subprocess.run(["scontrol", "--oneliner", "show", "job"], capture_output=True,
                                text=True, check=True, env=cls.environment)
        jobs = {}
        for line in listed.stdout.splitlines():
            fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
            jobs[fields["JobId"]] = fields
        return jobs

    def output(self, which: str) -> str:
        with open(os.path.join(self.scratch, which + ".out")) as f:
            return f.read()

    def test_both_sessions_end_well(self):
        self.assertEqual(self.statuses, [0, 0], self.output("local") + self.output("slurm"))

    def test_the_merged_data_are_the_same(self):
        local = merged_columns(os.path.join(self.local, "merged.mtz"))
        slurm = merged_columns(os.path.join(self.slurm, "merged.mtz"))
        self.assertEqual(local["space group"], slurm["space group"])
        self.assertEqual(set(local), set(slurm))
        self.assertIn("IMEAN,SIGIMEAN", local)
        for label in set(local) - {"space group"}:
            for part, a, b in zip(("indices", "values", "sigmas"), local[label], slurm[label]):
                if a is None:
                    self.assertIsNone(b, label)
                else:
                    np.testing.assert_array_equal(a, b, err_msg=f"{label} {part}")
        # The same crystals chosen and left out (the blank's reason differs: see below).
        outcomes = [(m["chosen"], sorted(m["left_out"]), m["space_group"])
                    for m in map(merge_outcome, (self.local, self.slurm))]
        self.assertEqual(outcomes[0], outcomes[1])
        self.assertEqual(sorted(outcomes[0][0]), ["xtal_01", "xtal_02", "xtal_03"])

    def test_each_run_was_one_slurm_job_as_asked(self):
        runs = runs_table(self.slurm)
        self.assertEqual(sorted(runs), ["xtal_01", "xtal_02", "xtal_03", BLANK])
        for name, (_, _, _, job_id) in runs.items():
            job = self.jobs[job_id]
            for key, value in [("JobName", name), ("Partition", self.cluster.partition),
                               ("Account", "crystals"), ("TimeLimit", "00:30:00"),
                               ("Comment", "vexlar-session"), ("CPUs/Task", "1"),
                               ("StdOut", os.path.join(self.slurm, "runs", name, "job.log"))]:
                self.assertEqual(job.get(key), value, f"{name}: {key}")
        with closing(sqlite3.connect(os.path.join(self.slurm, "session.sqlite"))) as db:
            (merge_job,) = db.execute("SELECT job_id FROM merges WHERE status = 'done'").fetchone()
        self.assertEqual(self.jobs[merge_job]["JobState"], "COMPLETED")
        # The runs' jobs and the merge's, nothing else.
        self.assertEqual(len(self.jobs), len(runs) + 1)

    def test_a_cancelled_job_is_a_failed_run_with_slurms_reason(self):
        local, slurm = runs_table(self.local), runs_table(self.slurm)
        status, step, reason, job_id = slurm[BLANK]
        self.assertEqual((status, step, job_id), ("failed", "job", self.cancelled))
        self.assertRegex(reason, rf"^slurm: CANCELLED \(job {job_id}, exit code \d+:\d+\)")
        self.assertEqual(local[BLANK][0], "failed")
        self.assertIn(reason, merge_outcome(self.slurm)["left_out"][BLANK])
        for name in ("xtal_01", "xtal_02", "xtal_03"):
            self.assertEqual(local[name][:3], slurm[name][:3], name)
            self.assertEqual(slurm[name][0], "done", name)


if __name__ == "__main__":
    unittest.main()
