# SPDX-License-Identifier: BSD-3-Clause
"""What vexlar's Python commands share: a refusal is one line on standard error and
status 1, never a traceback; option values are checked after parsing, so that a
number that is no number to the experiment (nan, 0) is refused the same way."""

from __future__ import annotations

import argparse
import math
import os
import sys


class Refusal(Exception):
    """A value, file or place the command cannot use; the message is the line."""


def numbers(count: int):
    """An argparse type: `count` comma-separated numbers (not yet checked for
    finiteness; see finite())."""

    def parse(text):
        try:
            values = [float(v) for v in text.split(",")]
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {count} comma-separated numbers") from None
        if len(values) != count:
            raise argparse.ArgumentTypeError(f"expected {count} comma-separated numbers")
        return values

    return parse


def finite(name: str, value, positive=False, nonzero=False):
    """`value` (a number or a list of them) if every number is finite (and positive,
    or non-zero, as asked); else raises Refusal naming the option."""
    values = value if isinstance(value, (list, tuple)) else [value]
    if not all(math.isfinite(v) for v in values):
        raise Refusal(f"{name}: {value} is not a finite number")
    if positive and not all(v > 0 for v in values):
        raise Refusal(f"{name}: {value} must be positive")
    if nonzero and not any(v != 0 for v in values):
        raise Refusal(f"{name}: {value} must not be zero")
    return value


def whole(name: str, value, low=1, high=65535) -> int:
    """`value` as an int if it is a whole number in low..high; else Refusal."""
    finite(name, value)
    if value != int(value) or not low <= value <= high:
        raise Refusal(f"{name}: {value} is not a whole number in {low}..{high}")
    return int(value)


def read_bytes(path: str) -> bytes:
    """The bytes of `path`; Refusal with the system's reason when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as error:
        raise Refusal(f"{path}: {error.strerror or error}") from None


def write_text(path: str, text: str) -> None:
    """Writes `text` to `path` ("-": standard output), flushed and closed before it
    returns; Refusal with the system's reason when it cannot (a missing or
    unwritable directory, a directory as the file, a full device)."""
    try:
        if path == "-":
            sys.stdout.write(text)
            sys.stdout.flush()
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    except OSError as error:
        if path == "-":
            # Let the interpreter's own flush at exit find nothing left to write.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        raise Refusal(f"{'standard output' if path == '-' else path}: "
                      f"{error.strerror or error}") from None


def run(prog: str, body) -> int:
    """Calls body() and returns its status; a Refusal or ValueError it raises is
    printed as "PROG: message" on standard error and gives status 1."""
    try:
        return body()
    except (Refusal, ValueError) as error:
        print(f"{prog}: {error}", file=sys.stderr)
        return 1
