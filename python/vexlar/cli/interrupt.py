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
folder made for pictures not written removed) before the status 130.

Only the main thread may set a signal's handler: elsewhere these do nothing.
"""

import contextlib
import os
import signal
import threading

# The status a shell reports for a process ended by SIGINT: 128 + 2.
STATUS = 128 + signal.SIGINT


def _end_at_once(signum, frame):
    os._exit(STATUS)


def _main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


def install() -> None:
    """From now on SIGINT ends the process with status STATUS, writing nothing."""
    if _main_thread():
        signal.signal(signal.SIGINT, _end_at_once)


@contextlib.contextmanager
def unwinding():
    """Within: SIGINT raises KeyboardInterrupt; on leaving, the handler in force
    before comes back (install()'s, in a command)."""
    if not _main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
