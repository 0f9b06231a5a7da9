# SPDX-License-Identifier: BSD-3-Clause
"""One run's processing as one command, so that any executor can run it as a job:

    python3 -m vexlar.session.process_run RUN_DIR/spec.json

The spec (written by the driver, see command.run_spec) holds everything: the run's
name, its raw frames' folder and range, its read-out size, the values the profile
resolves for it, the run's output folder, NXmx or CBF, DIALS's processes and the
programs' paths. The command holds RUN_DIR/../.NAME.lock for its whole life (and
hands it to every program it starts), so that a job of a killed session that still
runs keeps a new job of the same run waiting until it has ended; it then clears the
run's folder of everything but the spec and the job's log, runs the steps (steps.py)
and, as its last act, writes RUN_DIR/outcome.json all or nothing:

    {"ok": bool, "step": the step reached ("done" when ok), "reason": why not,
     "figures": {...}, "warnings": [...], "seconds": {step: s},
     "commands": [[argv...], ...], "expt": "dials/integrated.expt" or null,
     "refl": "dials/integrated.refl" or null}

Status 0 when outcome.json was written, whatever it says; 1 when even that failed.
"""

from __future__ import annotations

import fcntl
import json
import os
import shutil
import sys

from vexlar.output import pending_file
from vexlar.session.steps import Road

OUTCOME = "outcome.json"
SPEC = "spec.json"
JOB_LOG = "job.log"
KEPT = (SPEC, JOB_LOG)


def lock_path(run_dir: str) -> str:
    """The lock file of the run whose folder is `run_dir`, beside it."""
    parent, name = os.path.split(os.path.normpath(run_dir))
    return os.path.join(parent, f".{name}.lock")


def clear(run_dir: str) -> None:
    """Removes everything of `run_dir` but the spec and the job's log."""
    for entry in os.listdir(run_dir):
        if entry in KEPT:
            continue
        path = os.path.join(run_dir, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: python3 -m vexlar.session.process_run RUN_DIR/spec.json", file=sys.stderr)
        return 2
    try:
        with open(argv[0], encoding="utf-8") as f:
            spec = json.load(f)
        run_dir = spec["run_dir"]
        lock = os.open(lock_path(run_dir), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Inherited by every program run (close_fds keeps it open only when passed on):
        # the lock lasts while any of them lives.
        os.set_inheritable(lock, True)
        clear(run_dir)
        # The log's output root, and so every path the description's readers take
        # from it, is relative to the run's folder.
        os.chdir(run_dir)
        outcome = Road(spec).process()
        pending_file.write_file(os.path.join(run_dir, OUTCOME),
                                (json.dumps(outcome, indent=1) + "\n").encode("utf-8"))
    except (OSError, ValueError, KeyError) as error:
        print(f"vexlar-session: {argv[0]}: the run's outcome could not be recorded: "
              f"{getattr(error, 'strerror', None) or error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
