# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-session: a whole microscope session, many runs of one instrument, from raw
frames to one merged data set (docs/session.md).

The rooms: `profile` (the instrument, described once, and each run's own values),
`runs` (finding runs and telling when one is complete and whether it changed),
`steps` and `process_run` (one run's processing, in its own process), `executors`
(where that process runs: this machine or a Slurm cluster), `state` (the session's
SQLite database), `merge` (choosing the crystals and merging them), `report` (the
page to look at) and `command` (the command line and the driver loop)."""
