"""A generated crystal run converted as a user converts one, in a scratch folder, for
the tests that read a run and do not care how it was made."""
from __future__ import annotations

import json
import os
import subprocess
import tempfile


def crystal_run(prefix: str, frames: int) -> tuple[tempfile.TemporaryDirectory, dict]:
    """A scratch folder (named from `prefix`) holding raw/ with `frames` read-outs of
    the generator's default crystal and its truth.json, their CBF files
    cbf/xtal_N.cbf and vexlar.log, the standard output of the `vexlar -v` run;
    returns the folder (removed by its cleanup) and the truth. Needs VEXLAR and
    VEXLAR_MAKE_SERIES naming the built programs."""
    scratch = tempfile.TemporaryDirectory(prefix=prefix)
    d = scratch.name
    os.makedirs(os.path.join(d, "raw"))
    os.makedirs(os.path.join(d, "cbf"))
    subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "--crystal", "--truth", "truth.json",
                    "raw", "1", str(frames)], cwd=d, check=True, capture_output=True)
    with open(os.path.join(d, "vexlar.log"), "wb") as log:
        subprocess.run([os.environ["VEXLAR"], "-v", "-d", "raw", "-c", f"1:{frames}", "-o",
                        "cbf/xtal"], cwd=d, check=True, stdout=log)
    with open(os.path.join(d, "truth.json")) as f:
        return scratch, json.load(f)
