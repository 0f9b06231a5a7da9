# SPDX-License-Identifier: BSD-3-Clause
"""The options that say a run's geometry, defined once for every tool that builds a
description from the log of `vexlar -v`: vexlar-experiment, and vexlar-xds-inp's log
road. Each option means the same in both: the camera length (or a calibration), the
rotation axis (a vector, an angle in the detector plane, or the azimuth that
dials.find_rotation_axis prints), the rotation per raw frame as the stage turns
(negative for a backward turn: with `-s S` an output file covers S times as much),
the angle at the start of the first raw frame, the voltage or wavelength, the -X and
the read-out size of the run, and the checks of plausibility.py to pass over.
"""

from __future__ import annotations

import argparse

from vexlar.cli.command_line import finite, integer, number, numbers, parse_integer, whole
from vexlar.description import plausibility

# The options a tool that takes the geometry optionally (vexlar-xds-inp, which can
# also read a description instead) needs given: one of each group.
NEEDED = (("--distance", "--calibration"), ("--axis", "--axis-angle", "--axis-azimuth"),
          ("--oscillation",))


def add_geometry(parser: argparse.ArgumentParser, required: bool = True,
                 per_run: bool = True) -> None:
    """Adds the geometry options to `parser`; with `required` False none is required
    at parsing (see missing_geometry). --start and --divisor are None when not given
    (geometry_values applies their defaults), so that a profile can stand for them.
    With `per_run` False the options of one run alone (--readout, --no-check) are
    left out: vexlar-session's instrument profile takes the rest."""
    length = parser.add_mutually_exclusive_group(required=required)
    length.add_argument("--distance", type=number, metavar="MM", help="camera length, mm")
    length.add_argument("--calibration", type=number, metavar="INV_A",
                        help="camera calibration, A^-1 per pixel (instead of --distance)")
    axis = parser.add_mutually_exclusive_group(required=required)
    axis.add_argument("--axis", type=numbers(3), metavar="X,Y,Z",
                      help="rotation axis as for DIALS's geometry.goniometer.axes")
    axis.add_argument("--axis-angle", type=number, metavar="DEG",
                      help="rotation axis as its angle from +x towards +y (the top of the image) "
                           "in the detector plane; dials.find_rotation_axis's azimuth has the "
                           "other sign: give that as --axis-azimuth")
    axis.add_argument("--axis-azimuth", type=number, metavar="DEG",
                      help="rotation axis as the azimuth that dials.find_rotation_axis prints "
                           "(towards the bottom of the image): --axis-angle -DEG")
    parser.add_argument("--oscillation", type=number, required=required, metavar="DEG",
                        help="rotation per raw frame, degrees, as the stage turns (with -s S "
                             "an output file covers S times as much); negative for a backward "
                             "turn")
    parser.add_argument("--start", type=number, metavar="DEG",
                        help="angle at the start of the first raw frame [0]")
    beam = parser.add_mutually_exclusive_group()
    beam.add_argument("--voltage", type=number, metavar="KV",
                      help="acceleration voltage, kV [200]")
    beam.add_argument("--wavelength", type=number, metavar="A", help="wavelength, A")
    parser.add_argument("--divisor", type=integer, metavar="X",
                        help="the -X value of the run [3]")
    if not per_run:
        return
    parser.add_argument("--readout", type=numbers(2, parse_integer), default=[512, 512], metavar="W,H",
                        help="read-out width and height [512,512]")
    parser.add_argument("--no-check", action="append", default=[], metavar="NAME",
                        choices=(*plausibility.CHECKS, "all"),
                        help="accept a value that a check refuses or warns of, as really meant: "
                             + ", ".join(plausibility.CHECKS) + " or all (repeatable)")


def missing_geometry(args) -> list[str]:
    """The options of NEEDED of which none is given in the parsed `args`, each group
    by its first option."""
    return [group[0] for group in NEEDED
            if all(getattr(args, o[2:].replace("-", "_")) is None for o in group)]


def geometry_values(args) -> dict:
    """The parsed geometry options as keyword arguments of experiment.build: every
    number checked (finite, positive or non-zero where the experiment needs it), the
    azimuth turned into the angle, the divisor and read-out whole. Raises Refusal
    naming the option. The start and the divisor not given are 0 and 3; the read-out
    is there when the parser has the per-run options."""
    for name in ("distance", "calibration", "wavelength", "voltage"):
        if getattr(args, name) is not None:
            finite("--" + name, getattr(args, name), positive=True)
    finite("--oscillation", args.oscillation, nonzero=True)
    start = 0.0 if args.start is None else finite("--start", args.start)
    axis_angle = args.axis_angle
    if args.axis is not None:
        finite("--axis", args.axis, nonzero=True)
    if axis_angle is not None:
        finite("--axis-angle", axis_angle)
    if args.axis_azimuth is not None:
        axis_angle = 0.0 - finite("--axis-azimuth", args.axis_azimuth)
    return {
        "oscillation": args.oscillation, "start": start, "axis": args.axis,
        "axis_angle": axis_angle, "distance": args.distance, "calibration": args.calibration,
        "wavelength": args.wavelength, "voltage_kv": args.voltage,
        "divisor": whole("--divisor", 3 if args.divisor is None else args.divisor, 1, 32767),
        **({"readout": [whole("--readout", v) for v in args.readout]}
           if hasattr(args, "readout") else {}),
    }
