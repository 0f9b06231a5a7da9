# SPDX-License-Identifier: BSD-3-Clause
"""The session's SQLite database: what "done and current" means, runs left running by
a session that ended (or whose job the executor failed) are done again, a change
interrupted by a kill leaves the
database as it was, and a file that is not a session's database is refused. Read back
with Python's sqlite3 module as well as through State.

Run by CTest with PYTHONPATH holding the package.
"""

from __future__ import annotations

import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import unittest

from vexlar.session import state

# (status recorded, frames' fingerprint the same, settings the same, current)
CURRENT = [
    ("done", True, True, True),
    ("failed", True, True, True),
    ("done", False, True, False),
    ("done", True, False, False),
    ("failed", True, False, False),
    ("running", True, True, False),
    ("queued", True, True, False),
    ("waiting", True, True, False),
]


class Database(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vexlar-state-")
        self.addCleanup(self.scratch.cleanup)
        self.path = os.path.join(self.scratch.name, "session.sqlite")

    def open(self):
        db = state.State(self.path)
        self.addCleanup(db.close)
        return db

    def test_done_and_current(self):
        db = self.open()
        for index, (status, same_frames, same_settings, current) in enumerate(CURRENT):
            with self.subTest(status=status, frames=same_frames, settings=same_settings):
                name = f"x{index}"
                db.set_run(name, "f1", "s1", status, figures={"cell": [1, 2, 3, 90, 90, 90]})
                record = db.run(name)
                self.assertEqual(record.current("f1" if same_frames else "f2",
                                                "s1" if same_settings else "s2"), current)

    def test_what_is_recorded_lasts_and_reads_back_with_sqlite(self):
        db = self.open()
        db.set_run("x1", "f1", "s1", "queued", started=1.0)
        db.update_run("x1", status="done", step="done", finished=2.5,
                      seconds={"index": 1.25}, figures={"cell": [9.8, 14.6, 19.2, 90, 103.4, 90]})
        db.close()
        again = self.open()
        record = again.run("x1")
        self.assertEqual((record.status, record.seconds, record.attempts), ("done",
                                                                          {"index": 1.25}, 1))
        with sqlite3.connect(self.path) as plain:
            row = plain.execute("SELECT status, finished, figures FROM runs WHERE name='x1'").fetchone()
            events = [r[0] for r in plain.execute("SELECT what FROM events ORDER BY id")]
        self.assertEqual(row[:2], ("done", 2.5))
        self.assertIn("19.2", row[2])
        self.assertEqual(events, ["queued", "done"])

    def test_runs_left_running_are_done_again(self):
        db = self.open()
        db.set_run("a", "f", "s", "running", job_id="123")
        db.set_run("b", "f", "s", "queued")
        db.set_run("c", "f", "s", "done")
        merge = db.start_merge("inputs", "124")
        self.assertEqual(db.interrupted(), ["a", "b"])
        self.assertEqual([(r.name, r.status) for r in db.all_runs()],
                         [("a", "waiting"), ("b", "waiting"), ("c", "done")])
        self.assertFalse(db.run("a").current("f", "s"))
        self.assertIsNone(db.last_merge())
        self.assertEqual(db.last_merge(finished_only=False).status, "interrupted")
        self.assertGreater(merge, 0)

    def test_runs_whose_job_failed_are_done_again_those_that_failed_themselves_not(self):
        db = self.open()
        db.set_run("cancelled", "f", "s", "failed", step="job",
                   reason="slurm: CANCELLED (job 12, exit code 0:0)")
        db.set_run("no lattice", "f", "s", "failed", step="index",
                   reason="dials.index failed (status 1): No suitable lattice could be found.")
        self.assertEqual(db.failed_by_executor(), ["cancelled"])
        self.assertFalse(db.run("cancelled").current("f", "s"))
        self.assertTrue(db.run("no lattice").current("f", "s"))

    def test_a_change_cut_by_a_kill_leaves_the_database_as_it_was(self):
        db = self.open()
        db.set_run("x1", "f1", "s1", "done")
        # A process that records a run and is killed inside the transaction.
        script = textwrap.dedent(f"""
            import os, signal
            from vexlar.session import state
            db = state.State({self.path!r})
            db.db.execute("BEGIN IMMEDIATE")
            db.db.execute("UPDATE runs SET status='failed' WHERE name='x1'")
            db.db.execute("INSERT INTO events (time, run, what) VALUES (0, 'x1', 'failed')")
            os.kill(os.getpid(), signal.SIGKILL)
        """)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True)
        self.assertEqual(done.returncode, -signal.SIGKILL, done.stderr)
        again = state.State(self.path)
        self.addCleanup(again.close)
        self.assertEqual(again.run("x1").status, "done")
        self.assertEqual([e[2] for e in again.events()], ["done"])

    def test_a_file_that_is_no_session_database_is_refused(self):
        for what, content in (("text", b"not a database\n" * 100),
                              ("another database", None)):
            with self.subTest(what):
                path = os.path.join(self.scratch.name, what)
                if content is None:
                    with sqlite3.connect(path) as other:
                        other.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)")
                        other.execute("INSERT INTO meta VALUES ('schema', '99')")
                else:
                    with open(path, "wb") as f:
                        f.write(content)
                with self.assertRaises(state.StateError) as caught:
                    state.State(path)
                self.assertTrue(str(caught.exception).startswith(path + ": "))


if __name__ == "__main__":
    unittest.main()
