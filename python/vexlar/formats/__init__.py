"""The dxtbx format classes for vexlar's CBF and NXmx files, and what an NXmx file of
vexlar-nxmx says of its run."""
