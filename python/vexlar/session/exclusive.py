# SPDX-License-Identifier: BSD-3-Clause
"""A job that must never run twice at once in one place:

    python3 -m vexlar.session.exclusive LOCK PROGRAM [ARGUMENTS...]

takes the lock file LOCK (flock; waiting while another holds it) and becomes PROGRAM
(exec), which holds the lock until it ends: its descriptor stays open across the
exec. The session's merge runs so: a merge left running by a session that was
killed ends before the merge of the next session starts in the same folder, and
neither removes the other's files.
"""

from __future__ import annotations

import fcntl
import os
import sys


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) < 2:
        print("usage: python3 -m vexlar.session.exclusive LOCK PROGRAM [ARGUMENTS...]",
              file=sys.stderr)
        return 2
    lock, program = argv[0], argv[1:]
    try:
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o666)
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.set_inheritable(fd, True)
        sys.stdout.flush()
        os.execvp(program[0], program)
    except OSError as error:
        print(f"vexlar-session: {program[0]}: {error.strerror or error}", file=sys.stderr)
        return 1
    return 1


if __name__ == "__main__":
    sys.exit(main())
