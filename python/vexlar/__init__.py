# SPDX-License-Identifier: BSD-3-Clause
"""dxtbx support for the CBF files that vexlar writes from Timepix quad read-outs."""

# The one statement of vexlar's version: CMakeLists.txt and pyproject.toml read it.
__version__ = "1.0"
