"""What vexlar's Python commands share on the command line: GNU habits, one-line
refusals, the progress line."""
