# SPDX-License-Identifier: BSD-3-Clause
"""The runs of a session folder: each sub-folder is one run, its frames the files
frame_value_N.bin in it (other files are ignored, hidden folders too). A run's
frames are read-out files of vexlar's raw format: a 15-byte header whose bytes 9-10
and 13-14 hold the height and the width (big-endian), then 2 bytes a pixel; so a
complete file holds exactly 15 + 2 x width x height bytes, and a file still being
copied holds fewer.

What a run is as it stands (look()): its frame numbers, the gaps between the first
and the last (missing frames, which vexlar lists and the description records), its
read-out size, and what makes it unusable (no frames, frames of another root, of two
sizes, cut short). A fingerprint of the frames and the run file tells a run that
changed since it was processed. complete() tells, for --watch, a run whose
collection has ended from one still growing.
"""

from __future__ import annotations

import hashlib
import os
import re
import time
from dataclasses import dataclass, field

from vexlar.session.profile import RUN_FILE

ROOT = "frame_value_"
FRAME = re.compile(re.escape(ROOT) + r"(\d+)\.bin")
HEADER_BYTES = 15
# The file a microscope's acquisition may leave when a run is complete.
MARKER = "vexlar-run.done"


@dataclass
class RunFrames:
    """One run folder as it stands: name, path, frame numbers (ascending), the
    files' (name, size, mtime_ns), the read-out (width, height) of its frames, and
    `problem`, the reason it cannot be processed (None when it can)."""

    name: str
    path: str
    numbers: list[int] = field(default_factory=list)
    files: list[tuple[str, int, int]] = field(default_factory=list)
    readout: tuple[int, int] | None = None
    problem: str | None = None
    cut: list[str] = field(default_factory=list)

    @property
    def first(self) -> int:
        return self.numbers[0]

    @property
    def last(self) -> int:
        return self.numbers[-1]

    @property
    def missing(self) -> list[int]:
        """The frame numbers between the first and the last that are absent."""
        held = set(self.numbers)
        return [n for n in range(self.first, self.last + 1) if n not in held] if held else []


def discover(session_dir: str) -> list[str]:
    """The run folders of `session_dir` (its sub-folders, links to folders too, not
    hidden ones), by name. Raises OSError when the folder cannot be listed."""
    names = []
    with os.scandir(session_dir) as entries:
        for entry in entries:
            if not entry.name.startswith(".") and entry.is_dir():
                names.append(entry.name)
    return sorted(names)


def read_header(path: str) -> tuple[int, int] | None:
    """The (width, height) a raw read-out file's header declares; None for a file
    shorter than the header."""
    with open(path, "rb") as f:
        head = f.read(HEADER_BYTES)
    if len(head) < HEADER_BYTES:
        return None
    return int.from_bytes(head[13:15], "big"), int.from_bytes(head[9:11], "big")


def expected_bytes(readout: tuple[int, int]) -> int:
    """The size of a complete raw file of a `readout` (width, height)."""
    return HEADER_BYTES + 2 * readout[0] * readout[1]


def look(session_dir: str, name: str) -> RunFrames:
    """The run folder `name` of `session_dir` as it stands now (see RunFrames); a
    folder that cannot be read has that as its problem."""
    path = os.path.join(session_dir, name)
    run = RunFrames(name, path)
    try:
        entries = sorted(os.scandir(path), key=lambda e: e.name)
    except OSError as error:
        run.problem = f"the folder cannot be read ({error.strerror or error})"
        return run
    frames, others = [], []
    for entry in entries:
        if not entry.is_file():
            continue
        m = FRAME.fullmatch(entry.name)
        if m:
            info = entry.stat()
            frames.append((int(m.group(1)), entry.name, info.st_size, info.st_mtime_ns))
        elif entry.name.endswith(".bin"):
            others.append(entry.name)
    frames.sort()
    run.numbers = [n for n, *_ in frames]
    run.files = [(file, size, mtime) for _, file, size, mtime in frames]
    if not frames:
        if others:
            run.problem = (f"no frames named {ROOT}N.bin, but {len(others)} other .bin files "
                           f"such as {others[0]}: a run's frames must be named {ROOT}N.bin")
        else:
            run.problem = f"no frames: the folder holds no {ROOT}N.bin"
        return run
    if len(set(run.numbers)) != len(run.numbers):
        twice = sorted({n for n in run.numbers if run.numbers.count(n) > 1})
        run.problem = f"frame number {twice[0]} is given by two files (leading zeros?)"
        return run
    sizes: dict[tuple[int, int], list[str]] = {}
    for file, size, _ in run.files:
        try:
            readout = read_header(os.path.join(path, file))
        except OSError as error:
            run.problem = f"{file} cannot be read ({error.strerror or error})"
            return run
        if readout is None or readout[0] == 0 or readout[1] == 0:
            run.cut.append(file)
            continue
        sizes.setdefault(readout, []).append(file)
        if size < expected_bytes(readout):
            run.cut.append(file)
    if len(sizes) > 1:
        parts = [f"{w} x {h} ({files[0]}{' and others' if len(files) > 1 else ''})"
                 for (w, h), files in sorted(sizes.items(), key=lambda s: -len(s[1]))]
        run.problem = "frames of mixed sizes: " + ", ".join(parts)
        return run
    run.readout = next(iter(sizes)) if sizes else None
    if run.cut:
        shown = ", ".join(run.cut[:3])
        run.problem = f"{len(run.cut)} frames are cut short or empty ({shown})"
    return run


def _digest(path: str) -> str:
    sha = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            sha.update(chunk)
    return sha.hexdigest()


def fingerprint(run: RunFrames) -> str:
    """A hash of the run's inputs: every frame's name, size and modification time,
    the whole of its first and last frames, and its run file's bytes. Any frame
    added, removed, rewritten or touched, or a changed run file, changes it."""
    sha = hashlib.sha256()
    for file, size, mtime in run.files:
        sha.update(f"{file}\0{size}\0{mtime}\n".encode("utf-8", "surrogateescape"))
    for file in sorted({run.files[0][0], run.files[-1][0]}) if run.files else ():
        sha.update(_digest(os.path.join(run.path, file)).encode())
    run_file = os.path.join(run.path, RUN_FILE)
    if os.path.isfile(run_file):
        sha.update(b"run file\0" + _digest(run_file).encode())
    return sha.hexdigest()[:24]


def newest_change(run: RunFrames) -> float | None:
    """The time (seconds since the epoch) of the run's newest frame, None without one."""
    newest = max((mtime for _, _, mtime in run.files), default=None)
    return None if newest is None else newest / 1e9


def complete(run: RunFrames, *, expected: int | None, quiet_seconds: float,
             now: float | None = None, marker: str = MARKER) -> str | None:
    """Why the run's collection has ended, or None while it may still grow: its
    marker file stands in the folder; it holds `expected` frames, none cut short;
    or no frame has changed for `quiet_seconds` (an empty folder counts from its own
    modification). A run with a frame still being written (cut short) is complete
    only by the quiet time, so that a copy in progress is never taken."""
    now = time.time() if now is None else now
    if os.path.exists(os.path.join(run.path, marker)):
        return f"its marker {marker} is there"
    if expected is not None and len(run.numbers) >= expected and not run.cut:
        return f"its {expected} frames are there"
    newest = newest_change(run)
    if newest is None:
        try:
            newest = os.stat(run.path).st_mtime
        except OSError:
            return "its folder is gone"
    if now - newest >= quiet_seconds:
        return f"no frame came for {quiet_seconds:g} s"
    return None
