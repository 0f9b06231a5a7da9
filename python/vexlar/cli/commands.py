# SPDX-License-Identifier: BSD-3-Clause
"""The entry points of vexlar's Python commands, for the command scripts and pip's.
Each makes Ctrl-C quiet (interrupt.install) before it imports its command, whose
imports (NumPy, matplotlib, h5py) are most of its start-up."""

from vexlar.cli import interrupt


def look() -> int:
    """vexlar-look; its exit status."""
    interrupt.install()
    from vexlar.look.command import main

    return main()


def experiment() -> int:
    """vexlar-experiment; its exit status."""
    interrupt.install()
    from vexlar.description.command import main

    return main()


def xds_inp() -> int:
    """vexlar-xds-inp; its exit status."""
    interrupt.install()
    from vexlar.xds.xds_inp import main

    return main()
