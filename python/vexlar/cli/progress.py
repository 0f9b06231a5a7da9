# SPDX-License-Identifier: BSD-3-Clause
"""Progress of long work on standard error: frames done of the total, the rate and
the time left, on one line rewritten in place ("\\r").

Shown only where a person watches: when standard error is a terminal, the command
was not given --quiet and the environment variable VEXLAR_NO_PROGRESS is unset,
empty or "0" (vexlar's C++ programs read the same variable). Logs and pipes
therefore receive nothing from it, byte for byte.
"""

from __future__ import annotations

import os
import sys
import time

# The environment variable that turns progress off for every vexlar program.
NO_PROGRESS = "VEXLAR_NO_PROGRESS"
# Rewrite the line at most this often, seconds: a terminal need not see every frame.
INTERVAL = 0.2


def wanted(quiet: bool, stream=None) -> bool:
    """True when progress should be shown on `stream` (standard error by default):
    it is a terminal, `quiet` is False and VEXLAR_NO_PROGRESS does not turn it off."""
    stream = sys.stderr if stream is None else stream
    if quiet or os.environ.get(NO_PROGRESS, "") not in ("", "0"):
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def _duration(seconds: float) -> str:
    """A time left as "7 s", "3 min 05 s" or "1 h 02 min"."""
    seconds = int(round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    minutes, seconds = divmod(seconds, 60)
    if minutes < 60:
        return f"{minutes} min {seconds:02d} s"
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes:02d} min"


class Progress:
    """The progress line of `prog` over `total` frames, written to `stream` only when
    `enabled`; a context manager that ends the line on leaving."""

    def __init__(self, prog: str, total: int, enabled: bool, stream=None, clock=time.monotonic):
        self.prog, self.total, self.enabled = prog, max(total, 0), enabled
        self.stream = sys.stderr if stream is None else stream
        self.clock = clock
        self.done = 0
        self.started = clock()
        self.shown = None
        self.width = 0

    def line(self) -> str:
        """The text of the line now: "PROG: frame D of T, R frames/s, S left"."""
        elapsed = self.clock() - self.started
        text = f"{self.prog}: frame {self.done} of {self.total}"
        if self.done and elapsed > 0:
            rate = self.done / elapsed
            text += f", {rate:.0f} frames/s, {_duration((self.total - self.done) / rate)} left"
        return text

    def step(self, frames: int = 1) -> None:
        """Counts `frames` more done; rewrites the line when INTERVAL has passed."""
        self.done += frames
        if not self.enabled:
            return
        now = self.clock()
        if self.shown is None or now - self.shown >= INTERVAL or self.done >= self.total:
            self.shown = now
            text = self.line()
            # Blanks cover the end of a longer line written before.
            self.stream.write("\r" + text + " " * max(0, self.width - len(text)))
            self.stream.flush()
            self.width = len(text)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.enabled and self.shown is not None:
            self.stream.write("\n")
            self.stream.flush()
        return False
