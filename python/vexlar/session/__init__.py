# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-session: a microscope session from raw frames to one merged data set."""
