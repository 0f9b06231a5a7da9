# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-experiment: writes a run's experiment description (docs/experiment.md) from
the log of `vexlar -v` and the values only the user knows, beside the CBF files
where the format class and vexlar-xds-inp find it.

The log gives the file names, the frame range, the sum (-s) and the missing files;
the files themselves, when their directory is at hand, show a missing last file that
the log does not list, and the beam centre: the centre of symmetry of their Friedel
pairs (beam_centre.py), else the log's brightest pixel (its FS ! line). Everything
else comes from the options: the camera length (or a calibration in A^-1 per
pixel), the rotation axis (a vector or an angle in the detector plane), the
oscillation per raw frame (negative for a stage turning backwards), the voltage or
wavelength, the -X of the run, untrusted regions, and the files every reader is to
leave out (--exclude).
"""

from __future__ import annotations

if __name__ == "__main__":
    # Ctrl-C quiet before the imports below (see interrupt).
    from vexlar.cli import interrupt

    interrupt.install()

import argparse  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402

from vexlar.description import beam_centre, experiment  # noqa: E402
from vexlar.description import options, plausibility  # noqa: E402
from vexlar.cli.command_line import (  # noqa: E402
    Options, Refusal, finite, number, numbers, parse_number, read_bytes, run, tell, write_text)

PROG = "vexlar-experiment"


def untrusted_region(text: str) -> dict:
    """An argparse type: SHAPE:NUMBERS, for example rectangle:250,0,262,270,
    circle:240.5,272.5,12, polygon:0,0,10,0,10,10 or pixel:17,300."""
    shape, _, values = text.partition(":")
    try:
        numbers_ = [parse_number(v) for v in values.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: SHAPE:NUMBERS wanted") from None
    if shape == "polygon":
        if len(numbers_) % 2:
            raise argparse.ArgumentTypeError(f"{text!r}: a polygon takes x,y pairs")
        value = [numbers_[i:i + 2] for i in range(0, len(numbers_), 2)]
    elif shape == "pixel":
        value = [int(v) if math.isfinite(v) and v == int(v) else v for v in numbers_]
    else:
        value = numbers_
    try:
        return experiment.check_region({shape: value})
    except experiment.DescriptionError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def frame_list(text: str) -> list[int]:
    """An argparse type: output numbers as experiment.parse_frame_list reads them."""
    try:
        return experiment.parse_frame_list(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_exposure_and_masks(p: argparse.ArgumentParser) -> None:
    """The instrument's options besides its geometry (options.add_geometry), shared
    with `vexlar-session profile`: the exposure and the untrusted regions."""
    p.add_argument("--exposure", type=number, metavar="S", help="seconds per raw frame")
    p.add_argument("--untrusted", type=untrusted_region, action="append", default=[],
                   metavar="SHAPE:NUMBERS",
                   help="an untrusted region: rectangle:X0,Y0,X1,Y1, circle:X,Y,R, "
                        "polygon:X,Y,X,Y,X,Y..., pixel:I,J (repeatable)")


def parser() -> argparse.ArgumentParser:
    p = Options(
        PROG,
        description="Writes the experiment description of a series converted with vexlar -v.")
    p.add_argument("log", help="standard output of the vexlar -v run")
    # Not required at parsing: a profile may give them (see required_options).
    options.add_geometry(p, required=False)
    p.add_argument("--profile", metavar="FILE",
                   help="an instrument profile of vexlar-session: its values for the options "
                        "not given here")
    p.add_argument("--camera-length", type=number, metavar="NOMINAL",
                   help="with --profile, the nominal camera length whose distance the "
                        "profile's calibration table gives")
    p.add_argument("--beam-centre", type=numbers(2), metavar="X,Y",
                   help="beam centre in expanded pixels [the frames' centre of symmetry; "
                        "without one, the log's FS line]")
    add_exposure_and_masks(p)
    p.add_argument("--exclude", type=frame_list, default=[], metavar="N,A-B",
                   help="output files that every reader leaves out, as if missing (a frame "
                        "far brighter than the rest), e.g. 55,60-62")
    p.add_argument("-o", "--output", metavar="FILE",
                   help="file to write, its folders made when missing; - for standard output "
                        "[ROOT.vexlar.json beside the CBF files]")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no summary line; warnings and refusals are still shown")
    return p


def required_options(p: argparse.ArgumentParser, args) -> None:
    """Ends with argparse's usage error (status 2) when a geometry value is given
    neither by an option nor by --profile."""
    if args.profile is not None:
        return
    if args.camera_length is not None:
        p.error("argument --camera-length: goes with --profile")
    missing = options.missing_geometry(args)
    if missing:
        p.error("give " + ", ".join(missing) + " (or --profile)")


def from_profile(args) -> None:
    """Fills the instrument options not given on the command line from the profile
    of --profile (as vexlar-session resolves it for a run, --camera-length as a run's
    camera_length); its untrusted regions come before those of --untrusted. Raises
    Refusal with the profile's file, key and reason."""
    from vexlar.session import profile

    try:
        held = profile.load(args.profile)
        run_values = {} if args.camera_length is None else {"camera_length": args.camera_length}
        values = profile.resolve(held, run_values, "--camera-length")
    except profile.ProfileError as error:
        raise Refusal(str(error)) from None
    if args.distance is None and args.calibration is None:
        args.distance = values["distance"]
    if args.axis is None and args.axis_angle is None and args.axis_azimuth is None:
        args.axis = values["axis"]
    if args.voltage is None and args.wavelength is None:
        if values["voltage_kv"] is None:
            args.wavelength = values["wavelength"]
        else:
            args.voltage = values["voltage_kv"]
    for name in ("oscillation", "start", "divisor", "exposure", "beam_centre"):
        if getattr(args, name) is None:
            setattr(args, name, values[name])
    args.untrusted = list(values["untrusted"]) + list(args.untrusted)


def describe(args) -> tuple[dict, str, dict]:
    """The description of the run, not yet held to the description's rules (see
    experiment.validate), the path to write it to and the log's facts (see
    experiment.read_log), from the parsed options (and --profile); Refusal or
    DescriptionError for nonsense."""
    facts = experiment.read_log(read_bytes(args.log))
    if args.profile is not None:
        from_profile(args)
    geometry = options.geometry_values(args)
    if args.exposure is not None:
        finite("--exposure", args.exposure, positive=True)
    if args.beam_centre is not None:
        finite("--beam-centre", args.beam_centre)
    missing, unlisted = experiment.missing_files(facts)
    if unlisted:
        tell(PROG, f"files {', '.join(map(str, unlisted))} are not in "
             f"{os.path.dirname(facts['output']) or '.'}, though the log does not list them: "
             "described as missing")
    description = experiment.build(
        facts, **geometry, beam_centre=args.beam_centre, untrusted=args.untrusted,
        exposure=args.exposure, missing=missing, validated=False)
    if args.exclude:
        description["frames"]["excluded"] = args.exclude
    output = args.output
    if output is None:
        frames = description["frames"]
        first = experiment.file_name(frames["template"], frames["first"])
        output = experiment.description_path(os.path.join(os.path.dirname(facts["output"]),
                                                           first))
    return description, output, facts


def centre_in_frames(description: dict, facts: dict) -> tuple[beam_centre.BeamCentre | None,
                                                                 str | None]:
    """The beam centre that the run's frames show (beam_centre.find_beam_centre),
    read from its CBF files where the log's output root puts them, with the
    description's divisor and untrusted pixels; or None and why none was found, or
    None and None when none of the run's files is at hand."""
    frames, trusted = beam_centre.described_frames(description,
                                                    os.path.dirname(facts["output"]) or ".")
    if not any(os.path.exists(name) for name in frames.paths):
        return None, None
    try:
        return beam_centre.find_beam_centre(frames, trusted), None
    except (beam_centre.NoBeamCentre, Refusal) as error:
        return None, str(error)


def checked(description: dict, facts: dict, args, found=None) -> list[str]:
    """The warning lines for `description`, made from `args`, the log's `facts` and
    the beam centre `found` in the frames, except those --no-check silences. Raises
    Refusal with the first refusal's line."""
    found = plausibility.findings(
        description, facts["beam_readout"], voltage_kv=args.voltage, wavelength=args.wavelength,
        calibration=args.calibration, beam_centre=args.beam_centre,
        directory=os.path.dirname(facts["output"]) or ".", brightest=facts["brightest"],
        found=found)
    found = [f for f in found if f.check not in args.no_check and "all" not in args.no_check]
    refused = [f for f in found if f.refused]
    if refused:
        raise Refusal(refused[0].message)
    return [f"warning: {f.message}" for f in found]


# The checks whose slips are of units or of what a value is per: a value off by a
# factor of 1000 (or of the run's frames) can also break the description's rules, and
# then that slip is the likelier fault to name.
UNIT_CHECKS = ("voltage", "distance", "oscillation")


def held_to_the_rules(description: dict, facts: dict, args) -> tuple[dict, list[str], str]:
    """`description` held to the description's rules (experiment.validate), its beam
    centre the one the frames show unless --beam-centre gives one, the warning lines
    of checked() and the words that say where its beam centre comes from. Raises the
    refusal of a check or of the rules: the rules' own, unless a check names a slip
    of units in a value they refuse."""
    try:
        valid = experiment.validate(description)
    except experiment.DescriptionError:
        found = plausibility.findings(description, facts["beam_readout"],
                                      voltage_kv=args.voltage, wavelength=args.wavelength,
                                      calibration=args.calibration,
                                      beam_centre=args.beam_centre)
        for finding in found:
            silenced = finding.check in args.no_check or "all" in args.no_check
            if finding.refused and finding.check in UNIT_CHECKS and not silenced:
                raise Refusal(finding.message) from None
        raise
    found, why_not = centre_in_frames(valid, facts)
    warnings = checked(valid, facts, args, found)
    x, y = valid["detector"]["beam_centre"]
    if args.beam_centre is not None:
        source = "given" if found is None else \
            f"given; the frames' {found.x:.2f},{found.y:.2f} +- {found.spread:.2f} px"
    elif found is not None:
        valid["detector"]["beam_centre"] = [round(found.x, 3), round(found.y, 3)]
        source = f"from the frames: {found.how}, spread {found.spread:.2f} px"
    elif why_not is None:
        source = "the log's FS ! line; the frames are not at hand"
    else:
        source = "the log's FS ! line; the frames show none"
        if "beam-centre" not in args.no_check and "all" not in args.no_check:
            warnings.append(f"warning: no beam centre found in the frames ({why_not}): taken "
                            f"from the log's FS ! line, {x:g},{y:g}, the brightest pixel, which "
                            "behind a beam stop is a reflection; give --beam-centre "
                            "(--no-check beam-centre if it is meant)")
    return valid, warnings, source


def fixed(value: float, digits: int) -> str:
    """`value` with `digits` decimals, a value that rounds to zero without a sign:
    0.0000, never -0.0000."""
    text = f"{value:.{digits}f}"
    return text.lstrip("-") if float(text) == 0 else text


def summary(description: dict, output: str, source: str | None = None) -> str:
    """The line that says what was written where: wavelength, distance with the
    resolution at the detector's edge, beam centre (and in brackets `source`, where it
    comes from), axis, the rotation per raw frame, its start and the whole sweep,
    files, missing and excluded files."""
    beam, detector, frames = description["beam"], description["detector"], description["frames"]
    goniometer = description["goniometer"]
    voltage = f" ({beam['voltage_kv']:g} kV)" if "voltage_kv" in beam else ""
    ax, ay, az = goniometer["axis"]
    angle = math.degrees(math.atan2(ay, ax))
    in_plane = f" (--axis-angle {fixed(angle, 2)}, dials.find_rotation_axis azimuth " \
        f"{fixed(0.0 - angle, 2)})" if abs(az) < 1e-9 else ""
    missing = experiment.frame_list(frames.get("missing", [])) or "none"
    excluded = experiment.frame_list(frames.get("excluded", []))
    where = "standard output" if output == "-" else output
    summed = f", {frames['sum']} raw frames each" if frames["sum"] > 1 else ""
    turn = plausibility.sweep(description)
    return (f"wrote {where}: wavelength {beam['wavelength']:.5g} A{voltage}, distance "
            f"{detector['distance']:.5g} mm (edge {plausibility.edge_resolution(description):.3g}"
            " A at half the detector's width from the beam), beam centre {:.2f},{:.2f} px{}, "
            "axis {}{}, oscillation {:g} deg per raw frame from {:g} deg, sweep {:g} deg, "
            "files {}-{}{}, missing {}{}".format(
                *detector["beam_centre"], f" ({source})" if source else "",
                ",".join(fixed(v, 4) for v in (ax, ay, az)), in_plane,
                goniometer["oscillation"], goniometer.get("start", 0.0), turn, frames["first"],
                frames["last"], summed, missing, f", excluded {excluded}" if excluded else ""))


def main(argv=None) -> int:
    p = parser()
    args = p.parse_args(argv)
    required_options(p, args)

    def body():
        description, output, facts = describe(args)
        description, warnings, source = held_to_the_rules(description, facts, args)
        for line in warnings:
            tell(PROG, line)
        # The default place, beside the CBF files, is not made: a folder missing
        # there means the log is read from another directory than vexlar ran in.
        write_text(output, experiment.dumps(description), make_folders=args.output is not None)
        if not args.quiet:
            tell(PROG, summary(description, output, source))
        return 0

    return run(PROG, body)


if __name__ == "__main__":
    interrupt.exit_after(main)
