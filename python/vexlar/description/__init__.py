"""The experiment description of a run: its rules (shared with vexlar-nxmx), reading
and writing it, the checks of its plausibility, and vexlar-experiment."""
