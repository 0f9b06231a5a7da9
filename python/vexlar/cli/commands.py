# SPDX-License-Identifier: BSD-3-Clause
"""The entry points of vexlar's Python commands, for the command scripts and pip's.
Each makes Ctrl-C quiet (interrupt.install) before it imports its command, whose
imports (NumPy, matplotlib, h5py) are most of its start-up, and ends the process
with the command's status (interrupt.exit_after)."""

from vexlar.cli import interrupt


def look():
    """vexlar-look; ends the process with its exit status."""
    interrupt.install()
    from vexlar.look.command import main

    interrupt.exit_after(main)


def experiment():
    """vexlar-experiment; ends the process with its exit status."""
    interrupt.install()
    from vexlar.description.command import main

    interrupt.exit_after(main)


def xds_inp():
    """vexlar-xds-inp; ends the process with its exit status."""
    interrupt.install()
    from vexlar.xds.xds_inp import main

    interrupt.exit_after(main)


def session():
    """vexlar-session; ends the process with its exit status."""
    interrupt.install()
    from vexlar.session.command import main

    interrupt.exit_after(main)
