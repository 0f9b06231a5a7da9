# SPDX-License-Identifier: BSD-3-Clause
"""Where a session's jobs run: `local` (processes on this machine) or `slurm` (jobs of
a Slurm cluster), behind the one small interface of `base`."""
