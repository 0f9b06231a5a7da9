# SPDX-License-Identifier: BSD-3-Clause
"""The session's merge as one job: `python3 -m vexlar.session.merge_job SPEC.json`.

SPEC.json, written by the driver, holds everything the merge needs:
    {"out": OUT, "nproc": N, "outcome": OUT/merge.json,
     "runs": [{"name": NAME, "expt": PATH, "refl": PATH, "cell": [a, b, c, al, be, ga],
               "xds_inp": PATH (optional)}],
     "failed": {NAME: REASON} (optional: runs that never reached integration)}
The job merges (vexlar.session.merge) into OUT and records its outcome as its last
act: OUT/merge.json, the merge's own record (a link through OUT/merge, switched with
the merged files), when it merged; when a step could not be done, a plain file of
that name, {"ok": false, "step", "reason", "left_out"}, all or nothing, the older
merged files left as they were. It prints the xia2.multiplex command line of the
chosen runs. Exit status 0 when the outcome was recorded, 1 (one line on standard
error) when the SPEC cannot be read or nothing can be recorded.
"""

from __future__ import annotations

import json
import shlex
import sys
from pathlib import Path

from vexlar.cli.command_line import Refusal, run, write_text
from vexlar.output import pending_file
from vexlar.session import merge

PROG = "vexlar-session merge"


def read_spec(path: str) -> dict:
    """The SPEC's values; Refusal naming the file, key and reason when it breaks
    the form above."""
    try:
        with open(path) as f:
            spec = json.load(f)
    except OSError as error:
        raise Refusal(f"{path}: {error.strerror}") from None
    except ValueError as error:
        raise Refusal(f"{path}: not JSON: {error}") from None
    if not isinstance(spec, dict):
        raise Refusal(f"{path}: not a JSON object")
    for key, kind in (("out", str), ("nproc", int), ("runs", list)):
        if not isinstance(spec.get(key), kind) or isinstance(spec.get(key), bool):
            raise Refusal(f"{path}: key '{key}': missing or not a {kind.__name__}")
    for i, entry in enumerate(spec["runs"]):
        if not (isinstance(entry, dict) and all(isinstance(entry.get(k), str)
                                                for k in ("name", "expt", "refl"))
                and isinstance(entry.get("cell"), list) and len(entry["cell"]) == 6):
            raise Refusal(f"{path}: key 'runs[{i}]': needs name, expt, refl and six cell values")
    failed = spec.get("failed", {})
    if not isinstance(failed, dict):
        raise Refusal(f"{path}: key 'failed': not an object of run names and reasons")
    return spec


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        raise Refusal("usage: python3 -m vexlar.session.merge_job SPEC.json")
    spec = read_spec(argv[0])
    out = Path(spec["out"])
    runs = [merge.IntegratedRun(e["name"], Path(e["expt"]), Path(e["refl"]),
                                tuple(float(v) for v in e["cell"]),
                                Path(e["xds_inp"]) if e.get("xds_inp") else None)
            for e in spec["runs"]]
    record = Path(spec.get("outcome") or out / "merge.json")
    failed = dict(spec.get("failed", {}))
    try:
        outcome = merge.merge_session(runs, out, spec["nproc"], failed)
    except merge.MergeFailed as failure:
        text = json.dumps({"ok": False, "step": failure.step, "reason": failure.reason,
                           "left_out": failed}, indent=1) + "\n"
        try:
            pending_file.write_file(str(record), text.encode(), follow_links=False)
        except OSError as error:
            raise Refusal(f"{record}: {error.strerror or error}") from None
        print(f"{PROG}: {failure}", file=sys.stderr)
        return 0
    if record != out / "merge.json":
        write_text(str(record), json.dumps(merge.to_json(outcome), indent=1) + "\n")
    print(shlex.join(outcome.xia2_multiplex))
    return 0


if __name__ == "__main__":
    sys.exit(run(PROG, lambda: main(sys.argv[1:])))
