# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-xds-inp: an XDS.INP for a series that vexlar converted with -v.

DIALS 3.12's `dials.export format=xds` refuses this detector, so the input for XDS
is written here from what vexlar printed and what only the user knows:
- from the log of `vexlar -v`: the output root ("output filename set to"), the
  frame range and the group size (the banner), DATA_RANGE, and the beam position
  of the "FS ! x y" line, which is in read-out pixels and becomes ORGX/ORGY on
  the expanded grid;
- from the user: camera length, rotation axis and oscillation per file.

The rotation axis is given as for DIALS (geometry.goniometer.axes): in DIALS's
laboratory frame, where the beam travels along -z and the detector's slow axis is
-y. XDS's frame for these files has the beam along +z and the slow axis along +y:
the same axes turned half a turn about x, so the axis is written as (x, -y, -z).
"""

from __future__ import annotations

import argparse
import math
import re
import sys

from vexlar_dxtbx import geometry
from vexlar_dxtbx.geometry import COUNTER_MAXIMUM, cross_lines, expanded_centre, expanded_size


class LogError(ValueError):
    """The log lacks a line that the XDS.INP needs."""


def read_log(text: str) -> dict:
    """The facts of a `vexlar -v` series log: output root, first and last frame,
    group size, data range and the read-out beam position. Raises LogError for a
    log without them."""
    facts = {}
    patterns = {
        "range": r"^---> Timepix converting files (\d+) to (\d+)$",
        "output": r"^    output filename set to (.*)$",
        "sum": r"^    summing (\d+) images$",
        "data_range": r"^DATA_RANGE= (\d+) (\d+)$",
        "beam": r"^INCIDENT_BEAM_DIRECTION=.* FS ! (\d+) (\d+)$",
    }
    for line in text.splitlines():
        for key, pattern in patterns.items():
            match = re.match(pattern, line)
            if match:
                facts[key] = match.groups()
    missing = [key for key in patterns if key not in facts]
    if missing:
        raise LogError("not the log of a verbose vexlar series; missing: " + ", ".join(missing))
    first, last = (int(v) for v in facts["range"])
    return {
        "output": facts["output"][0],
        "first": first,
        "last": last,
        "sum": int(facts["sum"][0]),
        "data_range": tuple(int(v) for v in facts["data_range"]),
        "beam_readout": tuple(int(v) for v in facts["beam"]),
    }


def name_template(output: str, last: int) -> str:
    """vexlar's numbered CBF names as an XDS template: OUTPUT_ and the number padded
    with zeros to the width of the last frame number, one '?' per digit."""
    digits = int(math.log10(max(last, 1))) + 1
    stem = output if output.endswith("_") else output + "_"
    return stem + "?" * digits + ".cbf"


def xds_inp(facts: dict, distance_mm: float, axis, oscillation_deg: float,
            starting_angle_deg: float = 0.0, divisor: int = 3, readout=(512, 512)) -> str:
    """The text of XDS.INP for the series of `facts` (from read_log). `axis` is in
    DIALS's frame; `divisor` is the -X value; `readout` the read-out size."""
    nx, ny = (expanded_size(n) for n in readout)
    bx, by = facts["beam_readout"]
    # XDS counts pixels from 1 at their centres: its coordinates are DIALS's + 0.5.
    orgx, orgy = expanded_centre(bx) + 0.5, expanded_centre(by) + 0.5
    first, last = facts["data_range"]
    overload = COUNTER_MAXIMUM * divisor * facts["sum"]
    ax, ay, az = axis
    lines = [
        "! XDS.INP for vexlar's CBF files of a Timepix quad, written by vexlar-xds-inp",
        "JOB= XYCORR INIT COLSPOT IDXREF DEFPIX INTEGRATE CORRECT",
        f"NAME_TEMPLATE_OF_DATA_FRAMES= {name_template(facts['output'], facts['last'])}",
        f"DATA_RANGE= {first} {last}",
        f"SPOT_RANGE= {first} {last}",
        f"BACKGROUND_RANGE= {first} {min(last, first + 9)}",
        "",
        "! Pixel values are counts x the long-pixel divisor (-X), summed over -s frames.",
        f"DETECTOR= PILATUS MINIMUM_VALID_PIXEL_VALUE= 0 OVERLOAD= {overload}",
        "SENSOR_THICKNESS= 0.0  ! electrons: no parallax correction",
        f"NX= {nx} NY= {ny} QX= 0.055 QY= 0.055",
        "DIRECTION_OF_DETECTOR_X-AXIS= 1.0 0.0 0.0",
        "DIRECTION_OF_DETECTOR_Y-AXIS= 0.0 1.0 0.0",
        f"ORGX= {orgx:.2f} ORGY= {orgy:.2f}  ! read-out beam position {bx} {by} on the expanded grid",
        f"DETECTOR_DISTANCE= {distance_mm:g}",
        "",
        "! The chip cross: expanded lines copied from one long read-out pixel each.",
    ]
    for start, end in cross_lines(readout[0]):
        lines.append(f"UNTRUSTED_RECTANGLE= {start} {end + 1} 0 {ny + 1}")
    for start, end in cross_lines(readout[1]):
        lines.append(f"UNTRUSTED_RECTANGLE= 0 {nx + 1} {start} {end + 1}")
    lines += [
        "",
        f"ROTATION_AXIS= {ax:.6f} {0.0 - ay:.6f} {0.0 - az:.6f}",
        f"OSCILLATION_RANGE= {oscillation_deg:g}",
        f"STARTING_ANGLE= {starting_angle_deg:g}",
        f"STARTING_FRAME= {first}",
        "X-RAY_WAVELENGTH= 0.02508  ! electrons of 200 keV",
        "INCIDENT_BEAM_DIRECTION= 0.0 0.0 1.0",
        "FRACTION_OF_POLARIZATION= 0.5",
        "POLARIZATION_PLANE_NORMAL= 0.0 1.0 0.0",
        "",
        "SPACE_GROUP_NUMBER= 0",
        "UNIT_CELL_CONSTANTS= 0 0 0 0 0 0",
        "",
    ]
    return "\n".join(lines)


def parse_numbers(text: str, count: int):
    values = [float(v) for v in text.split(",")]
    if len(values) != count:
        raise argparse.ArgumentTypeError(f"expected {count} comma-separated numbers")
    return values


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="vexlar-xds-inp",
        description="Writes an XDS.INP for a series converted with vexlar -v.",
    )
    parser.add_argument("log", help="standard output of the vexlar -v run")
    parser.add_argument("--distance", type=float, required=True, help="camera length, mm")
    parser.add_argument("--axis", type=lambda t: parse_numbers(t, 3), required=True,
                        help="rotation axis X,Y,Z as for DIALS's geometry.goniometer.axes")
    parser.add_argument("--oscillation", type=float, required=True,
                        help="rotation per output file, degrees")
    parser.add_argument("--start", type=float, default=0.0,
                        help="rotation angle at the start of the first file [0]")
    parser.add_argument("--divisor", type=int, default=3, help="the -X value of the run [3]")
    parser.add_argument("--readout", type=lambda t: parse_numbers(t, 2), default=[512, 512],
                        help="read-out width and height [512,512]")
    parser.add_argument("-o", "--output", default="-", help="file to write [standard output]")
    args = parser.parse_args(argv)
    try:
        with open(args.log) as f:
            facts = read_log(f.read())
    except (OSError, LogError) as error:
        print(f"vexlar-xds-inp: {args.log}: {error}", file=sys.stderr)
        return 1
    text = xds_inp(facts, args.distance, args.axis, args.oscillation, args.start, args.divisor,
                   tuple(int(v) for v in args.readout))
    if args.output == "-":
        sys.stdout.write(text)
    else:
        with open(args.output, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
