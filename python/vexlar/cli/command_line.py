# SPDX-License-Identifier: BSD-3-Clause
"""What vexlar's Python commands share: GNU habits on the command line (--help and
--version exit 0, stray operands and unknown options are usage errors with status 2,
a value may begin with a minus sign); a number is read from the whole of its text
or refused (see number); a refusal is one line on standard error and status 1,
never a traceback; option values are checked after parsing, so that a number that
is no number to the experiment (nan, 0) is refused the same way; files are written
all or nothing (see pending_file), into folders made when missing."""

from __future__ import annotations

import argparse
import math
import os
import re
import stat
import sys

from vexlar.cli import interrupt
from vexlar.output import pending_file

# The name of the package whose version the commands report.
DISTRIBUTION = "vexlar-dxtbx"


def version() -> str:
    """The version of vexlar's Python side: vexlar.__version__ where the package
    states it, else the version in its installed metadata, else "unknown"."""
    import vexlar

    stated = getattr(vexlar, "__version__", None)
    if stated:
        return str(stated)
    from importlib import metadata

    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "unknown"


# A number as the whole of its text: digits with a sign, a point and an exponent as
# C's strtod reads them, or nan and inf (refused later with their own line, see
# finite). float() alone also takes blanks around the number, "_" between digits and
# the digits of other scripts, so that " 1", "1_0", "1\n" and "１" would pass as
# numbers.
_NUMBER = re.compile(r"[+-]?(?:(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?|nan|inf|infinity)",
                     re.IGNORECASE | re.ASCII)
_INTEGER = re.compile(r"[+-]?\d+", re.ASCII)


def parse_number(text: str) -> float:
    """`text` as a number when all of it is one (see _NUMBER); else ValueError."""
    if not _NUMBER.fullmatch(text):
        raise ValueError(f"{text!r} is not a number")
    return float(text)


def parse_integer(text: str) -> int:
    """`text` as a whole number when all of it is digits after an optional sign;
    else ValueError."""
    if not _INTEGER.fullmatch(text):
        raise ValueError(f"{text!r} is not a whole number")
    return int(text)


def number(text: str) -> float:
    """An argparse type: one number, the whole text (parse_number)."""
    try:
        return parse_number(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def integer(text: str) -> int:
    """An argparse type: one whole number, the whole text (parse_integer)."""
    try:
        return parse_integer(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _negative_numbers(text: str) -> bool:
    """True for a value such as -0.9,0.4,0 or -1e-3: comma-separated numbers, the
    first negative."""
    if not text.startswith("-"):
        return False
    try:
        for value in text.split(","):
            parse_number(value)
    except ValueError:
        return False
    return True


class Options(argparse.ArgumentParser):
    """An argparse parser with GNU habits: --version (prog, package and version) and a
    value after its option that begins with a minus sign, as in --axis -0.9,0.4,0,
    which plain argparse takes for an unknown option unless given as --axis=-0.9,...
    Each such value is handed to argparse joined to its option."""

    def __init__(self, prog: str, **kwargs):
        super().__init__(prog=prog, **kwargs)
        self.add_argument("--version", action="version", version=f"{prog} (vexlar) {version()}")

    def _takes_one_value(self, option: str) -> bool:
        """True when `option` (a whole option or, for a long one, the unambiguous
        abbreviation argparse accepts) names an option that takes one value."""
        actions = self._option_string_actions
        if option not in actions and option.startswith("--") and self.allow_abbrev:
            matches = {actions[o] for o in actions if o.startswith(option) and o.startswith("--")}
            if len(matches) == 1:
                return next(iter(matches)).nargs is None
        return option in actions and actions[option].nargs is None

    def _joined(self, args: list[str]) -> list[str]:
        joined, at = [], 0
        while at < len(args):
            arg = args[at]
            if arg == "--":
                return joined + args[at:]
            value = args[at + 1] if at + 1 < len(args) else ""
            if self._takes_one_value(arg) and _negative_numbers(value):
                joined.append(f"{arg}={value}" if arg.startswith("--") else arg + value)
                at += 2
            else:
                joined.append(arg)
                at += 1
        return joined

    def parse_known_args(self, args=None, namespace=None):
        args = sys.argv[1:] if args is None else list(args)
        return super().parse_known_args(self._joined(args), namespace)


class Refusal(Exception):
    """A value, file or place the command cannot use; the message is the line."""


def numbers(count: int, read=parse_number):
    """An argparse type: `count` comma-separated numbers, each the whole of its text
    (`read`: parse_number, or parse_integer for whole numbers), not yet checked for
    finiteness (see finite())."""
    kind = "whole numbers" if read is parse_integer else "numbers"

    def parse(text):
        try:
            values = [read(v) for v in text.split(",")]
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"{text!r}: expected {count} comma-separated {kind}") from None
        if len(values) != count:
            raise argparse.ArgumentTypeError(
                f"{text!r}: expected {count} comma-separated {kind}")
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


# The most a log of vexlar's may hold: about 60 bytes a frame, plus the failures,
# for at most 65536 frames with long file names.
LARGEST_LOG_BYTES = 256 << 20


def read_bytes(path: str, most: int = LARGEST_LOG_BYTES) -> bytes:
    """The bytes of `path` (a pipe too: `<(vexlar -v ...)`); Refusal with the system's
    reason when it cannot be read, or when it holds more than `most` bytes (a link to
    an endless device)."""
    try:
        with open(path, "rb") as f:
            data = f.read(most + 1)
    except OSError as error:
        raise Refusal(f"{path}: {error.strerror or error}") from None
    if len(data) > most:
        raise Refusal(f"{path}: more than {most >> 20} MiB, more than any log of vexlar's")
    return data


def why_not_regular(path: str) -> str | None:
    """None when `path` (links followed) can be opened and is a regular file; else
    the system's reason, or "not a regular file" for a FIFO (opened without blocking,
    so that none hangs the command), device or directory."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        return error.strerror or str(error)
    try:
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
    finally:
        os.close(fd)
    return None if regular else "not a regular file"


def require_regular_file(path: str) -> None:
    """Returns when `path` can be read as a regular file; else Refusal naming it with
    the reason of why_not_regular."""
    why = why_not_regular(path)
    if why is not None:
        raise Refusal(f"{path}: {why}")


def check_target(path: str) -> None:
    """Refusal, as write_text would give it, when `path` ("-": standard output, always
    fine) names a directory, FIFO, device or socket, or a link that cannot be followed:
    for a command that writes two files, so that it refuses before writing the first."""
    if path == "-":
        return
    try:
        _, info = pending_file.resolve_target(path)
    except OSError as error:
        raise Refusal(f"{path}: {error.strerror or error}") from None
    if info is not None and stat.S_ISDIR(info.st_mode):
        raise Refusal(f"{path}: Is a directory")
    if info is not None and not stat.S_ISREG(info.st_mode):
        raise Refusal(f"{path}: not a regular file")


def output_folder(path: str) -> list[str]:
    """Makes the folder `path` to write into, with any missing folders above it;
    returns the folders made, the highest first (for a command to remove again when
    it fails). Refusal "not a folder" for something else at `path`, and with the
    system's reason when it cannot be made or another user's link in a sticky
    directory is on the way (see pending_file.make_folders), as for the files."""
    if os.path.exists(path) and not os.path.isdir(path):
        raise Refusal(f"{path}: not a folder")
    try:
        return pending_file.make_folders(path)
    except OSError as error:
        raise Refusal(f"{path}: {error.strerror or error}") from None


def write_text(path: str, text: str, make_folders: bool = True) -> None:
    """Writes `text` to `path` ("-": standard output) as UTF-8, all or nothing (see
    pending_file), complete on disk before it returns, its folders made when missing
    (see output_folder) unless `make_folders` is False; Refusal with the reason when
    it cannot (an unwritable
    directory, a directory as the file, a FIFO,
    device or socket, another user's link in a sticky directory, a full disk or a
    file-size limit), with any older file of that name left as it was."""
    try:
        if path == "-":
            sys.stdout.write(text)
            sys.stdout.flush()
        else:
            if make_folders:
                pending_file.make_folders(os.path.dirname(path) or ".")
            pending_file.write_file(path, text.encode("utf-8"))
    except OSError as error:
        if path == "-":
            # Let the interpreter's own flush at exit find nothing left to write.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        raise Refusal(f"{'standard output' if path == '-' else path}: "
                      f"{error.strerror or error}") from None


def tell(prog: str, text: str) -> None:
    """Writes "PROG: text" as one line on standard error, straight to its descriptor;
    a write that fails (standard error closed, or a terminal opened read-only) loses
    the line and changes nothing else, where Python's buffer would keep it for the
    flush at exit to fail on and turn the status into 120."""
    try:
        sys.stderr.flush()
        data = f"{prog}: {text}\n".encode("utf-8", "backslashreplace")
        while data:
            data = data[os.write(sys.stderr.fileno(), data):]
    except (OSError, ValueError, AttributeError):
        pass


def run(prog: str, body) -> int:
    """Calls body() and returns its status; a Refusal or ValueError it raises is
    printed as "PROG: message" on standard error and gives status 1. An interrupt
    (Ctrl-C) unwinds body() and gives status 130, as a shell reports SIGINT, and no
    traceback (see interrupt), also where Python wrapped the interrupt in another
    error (a class being built during an import turns it into a RuntimeError)."""
    try:
        with interrupt.unwinding():
            return body()
    except BaseException as error:
        if interrupt.caused_by_interrupt(error):
            return interrupt.STATUS
        if isinstance(error, (Refusal, ValueError)):
            tell(prog, str(error))
            return 1
        raise
