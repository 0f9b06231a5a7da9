"""vexlar-xds-inp: the XDS.INP of a converted run."""
