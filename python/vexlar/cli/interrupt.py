# SPDX-License-Identifier: BSD-3-Clause
"""Ctrl-C as vexlar's commands end on it: status 130, as a shell reports SIGINT, and
never a traceback, at any moment from a command's first line on.

Python turns SIGINT into a KeyboardInterrupt, which during the imports of NumPy,
matplotlib or h5py (most of a command's start-up) escapes every handler of the
command and prints a traceback. install() therefore makes SIGINT end the process at
once with status 130; it is called before any heavy import, by the command scripts
and by the modules run with `python3 -m`. Nothing is lost by ending at once: the
files are written all or nothing, with SIGINT held while one is put in place (see
pending_file). While a command's body runs (command_line.run), Ctrl-C raises
KeyboardInterrupt instead, so that the work unwinds (the progress line cleared, a
folder made for pictures not written removed) before the status 130. exit_after()
holds SIGINT once the work is done: the interpreter's shutdown gives SIGINT its default
action back, which would end the process by the signal itself.

This module imports only what the interpreter has loaded before any command runs
(the `signal` module's own import, its enumerations, takes milliseconds in which a
KeyboardInterrupt would still escape: its C core `_signal` is used). Only the main
thread may set a signal's handler: elsewhere install() and unwinding() do nothing.
"""

import os
import sys

import _signal

# The status a shell reports for a process ended by SIGINT: 128 + 2.
STATUS = 128 + _signal.SIGINT


def _end_at_once(signum, frame):
    os._exit(STATUS)


def install() -> None:
    """From now on SIGINT ends the process with status STATUS, writing nothing."""
    try:
        _signal.signal(_signal.SIGINT, _end_at_once)
    except ValueError:  # not the main thread
        pass


def caused_by_interrupt(error: BaseException) -> bool:
    """Whether `error` is a KeyboardInterrupt or was raised while one was handled or
    because of one (its __cause__ or __context__ chain holds one)."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, KeyboardInterrupt):
            return True
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return False


class unwinding:
    """A context manager: within, SIGINT raises KeyboardInterrupt; on leaving, the
    handler in force before comes back (install()'s, in a command)."""

    def __enter__(self):
        try:
            self.previous = _signal.signal(_signal.SIGINT, _signal.default_int_handler)
        except ValueError:  # not the main thread
            self.previous = None
        return self

    def __exit__(self, *exc):
        if self.previous is not None:
            _signal.signal(_signal.SIGINT, self.previous)
        return False


def exit_after(main):
    """Runs the command's `main` and ends the process with its status (also one that
    argparse gives through SystemExit, for --help or a usage error), SIGINT held
    from the moment main returns: the work is done."""
    try:
        status = main()
    except SystemExit as done:
        status = done.code
    _signal.pthread_sigmask(_signal.SIG_BLOCK, {_signal.SIGINT})
    sys.exit(status)
