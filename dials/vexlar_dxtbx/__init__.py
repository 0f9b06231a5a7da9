# SPDX-License-Identifier: BSD-3-Clause
"""dxtbx support for the CBF files that vexlar writes from Timepix quad read-outs."""
