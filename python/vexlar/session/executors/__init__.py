# SPDX-License-Identifier: BSD-3-Clause
"""Where a session's jobs run: this machine's processes or a Slurm cluster, behind one
small interface (base.Executor)."""
