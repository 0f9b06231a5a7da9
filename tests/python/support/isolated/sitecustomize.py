"""Keeps every copy of vexlar's Python side out of sight but the ones a test names.

Python runs this module at start-up when its folder is on PYTHONPATH, after the site
folders are on sys.path. A machine where vexlar is installed (under /usr/local, or as
the Debian package) holds the package and its .dist-info in a site folder; dxtbx finds
format classes through the .dist-info's entry points, so an installed copy, however
old, would take part in every test that reads a file through dxtbx. Here every folder
on sys.path that holds a copy (the package `vexlar`, the earlier `vexlar_dxtbx`, or
their .dist-info) is dropped unless it is named in VEXLAR_VISIBLE (folders separated
by os.pathsep; unset: the folders of PYTHONPATH). With nothing visible, the process
is stock DIALS; with the build tree visible, it sees the build's classes alone.
"""
import os
import sys

COPIES = ("vexlar", "vexlar_dxtbx")


def _holds_a_copy(folder: str) -> bool:
    try:
        names = os.listdir(folder or ".")
    except OSError:
        return False
    return any(name in COPIES or (name.startswith("vexlar_dxtbx-") and name.endswith(".dist-info"))
               for name in names)


def _visible() -> set:
    named = os.environ.get("VEXLAR_VISIBLE")
    if named is None:
        named = os.environ.get("PYTHONPATH", "")
    return {os.path.realpath(p) for p in named.split(os.pathsep) if p}


def _hide_other_copies() -> None:
    visible = _visible()
    sys.path[:] = [p for p in sys.path
                   if os.path.realpath(p or ".") in visible or not _holds_a_copy(p)]


_hide_other_copies()
