# SPDX-License-Identifier: BSD-3-Clause
"""The session's state, in SQLite (OUT/session.sqlite): what lasts between one run of
vexlar-session and the next, and through a kill.

- runs: one row a run folder: the fingerprint of its frames and run file (runs.py),
  the fingerprint of the values it is processed with (the profile resolved for it,
  and the options that change its files), its status (waiting, queued, running, done,
  failed), the step it ended at and the reason, the executor's job id, when it
  started and finished, its seconds by step and its figures (JSON).
- merges: one row a merge: the fingerprint of its inputs (the runs merged and their
  fingerprints), status, reason, job id, times and the merge's outcome (JSON).
- events: what happened, in order, for the report and for a person reading the
  database.

Every change is one transaction, so that a session killed at any moment leaves the
database as it was before or after a change, never between. A run is "done and
current" when its status is done or failed (a failure with its reason is an outcome
too) and both its fingerprints are the ones recorded; anything else is processed
again. A run found queued or running when a session starts was left by a session
that ended without recording it, and a run whose job the executor failed (step
"job") failed for the machine's or the cluster's sake: both are processed again by
the next start.
"""

from __future__ import annotations

import json
import sqlite3
import time
from dataclasses import dataclass

SCHEMA_VERSION = 1
FINISHED = ("done", "failed")

_SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS runs (
  name TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  settings TEXT NOT NULL,
  status TEXT NOT NULL,
  step TEXT,
  reason TEXT,
  job_id TEXT,
  started REAL,
  finished REAL,
  seconds TEXT,
  figures TEXT,
  attempts INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS merges (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  inputs TEXT NOT NULL,
  status TEXT NOT NULL,
  reason TEXT,
  job_id TEXT,
  started REAL,
  finished REAL,
  outcome TEXT
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time REAL NOT NULL,
  run TEXT,
  what TEXT NOT NULL,
  detail TEXT
);
"""


class StateError(RuntimeError):
    """A database that is not a session's, or of another schema version."""


@dataclass(frozen=True)
class RunRecord:
    """One row of runs, its JSON columns parsed."""

    name: str
    fingerprint: str
    settings: str
    status: str
    step: str | None
    reason: str | None
    job_id: str | None
    started: float | None
    finished: float | None
    seconds: dict
    figures: dict
    attempts: int

    def current(self, fingerprint: str, settings: str) -> bool:
        """True when the run is done (or failed with its reason) for these inputs."""
        return self.status in FINISHED and (self.fingerprint, self.settings) == \
            (fingerprint, settings)


@dataclass(frozen=True)
class MergeRecord:
    id: int
    inputs: str
    status: str
    reason: str | None
    job_id: str | None
    started: float | None
    finished: float | None
    outcome: dict


class State:
    """The session database at `path`, made when missing. Raises StateError for a
    file that is not a session database of this schema version, sqlite3.Error when
    it cannot be opened."""

    def __init__(self, path: str, clock=time.time):
        self.path, self.clock = path, clock
        self.db = sqlite3.connect(path, timeout=30, isolation_level=None)
        try:
            self.db.execute("PRAGMA journal_mode=WAL")
            self.db.execute("PRAGMA synchronous=FULL")
            with self._transaction():
                for statement in _SCHEMA.strip().split(";"):
                    if statement.strip():
                        self.db.execute(statement)
                row = self.db.execute("SELECT value FROM meta WHERE key='schema'").fetchone()
                if row is None:
                    self.db.execute("INSERT INTO meta VALUES ('schema', ?)", (str(SCHEMA_VERSION),))
                elif row[0] != str(SCHEMA_VERSION):
                    raise StateError(f"{path}: a session database of schema {row[0]}, "
                                     f"not {SCHEMA_VERSION}")
        except sqlite3.DatabaseError as error:
            self.db.close()
            if isinstance(error, sqlite3.OperationalError) and "locked" in str(error):
                raise
            raise StateError(f"{path}: not a session database ({error})") from None
        except StateError:
            self.db.close()
            raise

    def close(self) -> None:
        self.db.close()

    def _transaction(self):
        db = self.db

        class _Transaction:
            def __enter__(self):
                db.execute("BEGIN IMMEDIATE")

            def __exit__(self, kind, value, trace):
                db.execute("COMMIT" if kind is None else "ROLLBACK")
                return False

        return _Transaction()

    # -- runs ------------------------------------------------------------------

    def run(self, name: str) -> RunRecord | None:
        """The record of run `name`, None when it was never seen."""
        row = self.db.execute("SELECT * FROM runs WHERE name=?", (name,)).fetchone()
        return None if row is None else _run_record(row)

    def all_runs(self) -> list[RunRecord]:
        """Every run's record, by name."""
        return [_run_record(r) for r in self.db.execute("SELECT * FROM runs ORDER BY name")]

    def set_run(self, name: str, fingerprint: str, settings: str, status: str, *,
                step=None, reason=None, job_id=None, started=None, finished=None,
                seconds=None, figures=None, event: str | None = None) -> None:
        """Records run `name` as it now stands (a new row or the whole row replaced,
        attempts counted when it is queued), with an event `event` (default: the
        status) in the same transaction."""
        with self._transaction():
            old = self.db.execute("SELECT attempts FROM runs WHERE name=?", (name,)).fetchone()
            attempts = (old[0] if old else 0) + (1 if status == "queued" else 0)
            self.db.execute(
                "INSERT OR REPLACE INTO runs VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                (name, fingerprint, settings, status, step, reason, job_id, started, finished,
                 json.dumps(seconds or {}), json.dumps(figures or {}), attempts))
            self._event(name, event or status, reason)

    def update_run(self, name: str, event: str | None = None, **columns) -> None:
        """Changes the given columns of run `name` (seconds and figures as dicts), with
        an event in the same transaction."""
        for key in ("seconds", "figures"):
            if key in columns:
                columns[key] = json.dumps(columns[key] or {})
        names = ", ".join(f"{k}=?" for k in columns)
        with self._transaction():
            self.db.execute(f"UPDATE runs SET {names} WHERE name=?", (*columns.values(), name))
            self._event(name, event or columns.get("status", "update"), columns.get("reason"))

    def interrupted(self) -> list[str]:
        """The runs left queued or running by a session that ended without recording
        them, now set back to waiting (they are processed again); their names."""
        with self._transaction():
            names = [r[0] for r in self.db.execute(
                "SELECT name FROM runs WHERE status IN ('queued', 'running') ORDER BY name")]
            for name in names:
                self.db.execute("UPDATE runs SET status='waiting', job_id=NULL WHERE name=?",
                                (name,))
                self._event(name, "interrupted", "the session ended before its outcome")
            self.db.execute("UPDATE merges SET status='interrupted' "
                            "WHERE status IN ('queued', 'running')")
        return names

    def failed_by_executor(self) -> list[str]:
        """The runs whose job the executor failed (step "job": cancelled, out of time,
        a node lost; never a step of the run's own), now set back to waiting so that
        this start processes them again; their names."""
        with self._transaction():
            names = [r[0] for r in self.db.execute(
                "SELECT name FROM runs WHERE status='failed' AND step='job' ORDER BY name")]
            for name in names:
                self.db.execute("UPDATE runs SET status='waiting' WHERE name=?", (name,))
                self._event(name, "retried", "its job failed: done again")
        return names

    # -- merges ----------------------------------------------------------------

    def start_merge(self, inputs: str, job_id: str) -> int:
        """Records a merge of `inputs` as running; its id."""
        with self._transaction():
            cursor = self.db.execute(
                "INSERT INTO merges (inputs, status, job_id, started) VALUES (?, 'running', ?, ?)",
                (inputs, job_id, self.clock()))
            self._event(None, "merge started", job_id)
            return cursor.lastrowid

    def finish_merge(self, merge_id: int, ok: bool, reason: str | None, outcome: dict) -> None:
        with self._transaction():
            self.db.execute("UPDATE merges SET status=?, reason=?, finished=?, outcome=? "
                            "WHERE id=?", ("done" if ok else "failed", reason, self.clock(),
                                           json.dumps(outcome), merge_id))
            self._event(None, "merge done" if ok else "merge failed", reason)

    def last_merge(self, finished_only: bool = True) -> MergeRecord | None:
        """The latest merge (that ended, done or failed, with `finished_only`)."""
        where = "WHERE status IN ('done', 'failed')" if finished_only else ""
        row = self.db.execute(f"SELECT * FROM merges {where} ORDER BY id DESC LIMIT 1").fetchone()
        if row is None:
            return None
        return MergeRecord(*row[:7], json.loads(row[7]) if row[7] else {})

    # -- events ----------------------------------------------------------------

    def event(self, run: str | None, what: str, detail: str | None = None) -> None:
        with self._transaction():
            self._event(run, what, detail)

    def _event(self, run, what, detail):
        self.db.execute("INSERT INTO events (time, run, what, detail) VALUES (?,?,?,?)",
                        (self.clock(), run, what, detail))

    def events(self) -> list[tuple[float, str | None, str, str | None]]:
        return list(self.db.execute("SELECT time, run, what, detail FROM events ORDER BY id"))


def _run_record(row) -> RunRecord:
    values = list(row)
    values[9] = json.loads(values[9]) if values[9] else {}
    values[10] = json.loads(values[10]) if values[10] else {}
    return RunRecord(*values)
