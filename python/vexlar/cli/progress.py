# SPDX-License-Identifier: BSD-3-Clause
"""Progress of long work on standard error, as vexlar's C++ programs show it
(src/progress/): "frames 120/3600 (3%), 240/s, 0:14 left" on one line rewritten in
place, cut to the terminal's width so that it never wraps, and cleared at the end,
leaving the cursor at the start of the line for whatever is written next.

Shown only where a person watches: when standard error is a terminal, the command
was not given --quiet and the environment variable VEXLAR_NO_PROGRESS is unset,
empty or "0" (vexlar's C++ programs read the same variable). Logs and pipes
therefore receive nothing from it, byte for byte. A write that fails (a terminal
opened read-only, one that went away) only loses the line: it never changes what
the command does or its status.
"""

from __future__ import annotations

import math
import os
import sys
import time

# The environment variable that turns progress off for every vexlar program.
NO_PROGRESS = "VEXLAR_NO_PROGRESS"
# Redraw the line at most this often, seconds: a terminal need not see every frame.
INTERVAL = 0.25
# The rate and time left are shown from this many seconds on: the first steps' pace
# says little.
FIRST_RATE_AFTER = 0.5


def wanted(quiet: bool, stream=None) -> bool:
    """True when progress should be shown on `stream` (standard error by default):
    it is a terminal, `quiet` is False and VEXLAR_NO_PROGRESS does not turn it off."""
    stream = sys.stderr if stream is None else stream
    if quiet or os.environ.get(NO_PROGRESS, "") not in ("", "0"):
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError, OSError):
        return False


def duration(seconds: float) -> str:
    """`seconds`, rounded up, as "M:SS" below an hour and "H:MM:SS" from an hour on."""
    whole = math.ceil(max(seconds, 0.0))
    if whole < 3600:
        return f"{whole // 60}:{whole % 60:02d}"
    return f"{whole // 3600}:{whole // 60 % 60:02d}:{whole % 60:02d}"


def line(label: str, done: int, total: int, seconds: float) -> str:
    """The line for `done` of `total` steps of `label` after `seconds`: "frames
    120/3600 (3%), 240/s, 0:14 left"; the rate (one decimal below 10 a second) and
    time left from FIRST_RATE_AFTER on, the time left until all is done."""
    percent = 100 if total == 0 else done * 100 // total
    text = f"{label} {done}/{total} ({percent}%)"
    if done == 0 or not seconds >= FIRST_RATE_AFTER:
        return text
    rate = done / seconds
    text += f", {rate:.1f}/s" if rate < 10 else f", {rate:.0f}/s"
    if done < total:
        text += f", {duration((total - done) / rate)} left"
    return text


def _columns(stream) -> int:
    """The width of the terminal behind `stream` in characters; 0 when it does not say."""
    try:
        return os.get_terminal_size(stream.fileno()).columns
    except (AttributeError, ValueError, OSError):
        return 0


class Progress:
    """The progress line over `total` steps of `label` ("frames"), written to `stream`
    (standard error) only when `enabled`; a context manager that clears the line on
    leaving."""

    def __init__(self, label: str, total: int, enabled: bool, stream=None,
                 clock=time.monotonic):
        self.label, self.total, self.enabled = label, max(total, 0), enabled
        self.stream = sys.stderr if stream is None else stream
        self.clock = clock
        self.done = 0
        self.started = clock()
        self.shown = None
        self.width = 0

    def _write(self, text: str) -> None:
        # Straight to the stream's descriptor, as the C++ programs write: a write that
        # fails then leaves nothing in Python's buffer for a later flush to fail on
        # (which at exit would turn the status into 120). It loses the line, and
        # every later one; nothing else changes.
        try:
            self.stream.flush()
            data = text.encode("utf-8", "replace")
            fd = self.stream.fileno()
            while data:
                data = data[os.write(fd, data):]
        except (OSError, ValueError, AttributeError):
            self.enabled = False

    def step(self, steps: int = 1) -> None:
        """Counts `steps` more done; redraws the line when INTERVAL has passed."""
        self.done += steps
        if not self.enabled:
            return
        now = self.clock()
        if self.shown is not None and now - self.shown < INTERVAL:
            return
        self.shown = now
        text = line(self.label, self.done, self.total, now - self.started)
        # A line as wide as the terminal would wrap, and the carriage return would
        # then rewrite only its last row.
        columns = _columns(self.stream)
        if columns > 1 and len(text) >= columns:
            text = text[:columns - 1]
        # A shorter line covers the end of the longer one it replaces.
        self._write(text + " " * max(0, self.width - len(text)) + "\r")
        self.width = len(text)

    def clear(self) -> None:
        """Clears the line, before other output to the terminal."""
        if self.enabled and self.width:
            self._write(" " * self.width + "\r")
        self.width = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.clear()
        return False
