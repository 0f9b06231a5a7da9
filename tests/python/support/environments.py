"""The two Pythons the tests run DIALS in, whatever is installed on the machine.

CTest starts every Python test with PYTHONPATH = the isolating folder (whose
sitecustomize drops installed copies of vexlar from sys.path), the build tree's
package and this support folder. `stock()` is the same environment without the build
tree: Debian's DIALS alone, even where vexlar is installed under /usr/local.
"""
from __future__ import annotations

import os

ISOLATED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "isolated")


def stock(base: dict | None = None) -> dict:
    """A copy of `base` (default os.environ) in which no copy of vexlar is visible."""
    env = dict(os.environ if base is None else base)
    env["PYTHONPATH"] = ISOLATED
    env.pop("VEXLAR_VISIBLE", None)
    return env


def visible(folders: list[str], base: dict | None = None) -> dict:
    """A copy of `base` in which the copies of vexlar in `folders` alone are visible."""
    env = stock(base)
    env["VEXLAR_VISIBLE"] = os.pathsep.join(folders)
    return env
