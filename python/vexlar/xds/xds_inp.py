# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-xds-inp: an XDS.INP for a series that vexlar converted with -v, from the
run's experiment description (--experiment) or, as before, from the log and the
geometry options; and from a description also a DIALS import settings file.

DIALS 3.12's `dials.export format=xds` refuses this detector, so the input for XDS
is written here from what vexlar printed and what only the user knows:
- from the log of `vexlar -v`: the output root ("output filename set to"), the
  frame range and the group size (the banner), DATA_RANGE, and the beam position
  of the "FS ! x y" line, which is in read-out pixels and becomes ORGX/ORGY on
  the expanded grid;
- from the user: the geometry options of vexlar-experiment (description/options.py),
  each meaning the same: camera length, rotation axis, rotation per raw frame.

The rotation axis is given as for DIALS (geometry.goniometer.axes): in DIALS's
laboratory frame, where the beam travels along -z and the detector's slow axis is
-y. XDS's frame for these files has the beam along +z and the slow axis along +y:
the same axes turned half a turn about x, so the axis is written as (x, -y, -z).

As electron diffraction users run XDS: the camera length is calibrated and kept
fixed in refinement (no DISTANCE in any REFINE list), OSCILLATION_RANGE is positive
(a backward turn reverses the axis), missing files are EXCLUDE_DATA_RANGE, and the
untrusted regions of the description (beam stop and arm, hot pixels) are written as
XDS's UNTRUSTED_RECTANGLE / UNTRUSTED_ELLIPSE / UNTRUSTED_QUADRILATERAL.
"""

from __future__ import annotations

if __name__ == "__main__":
    # Ctrl-C quiet before the imports below (see interrupt).
    from vexlar.cli import interrupt

    interrupt.install()

import os  # noqa: E402
import re  # noqa: E402
import sys  # noqa: E402

from vexlar.description import command, experiment, options, plausibility  # noqa: E402
from vexlar.detector import counts, geometry  # noqa: E402,F401 (geometry: for callers)
from vexlar.xds import untrusted as cover  # noqa: E402
from vexlar.formats import nxmx_file as nxmx  # noqa: E402
from vexlar.cli.command_line import (  # noqa: E402
    Options, Refusal, check_target, read_bytes, require_regular_file, run, why_not_regular,
    write_text)
from vexlar.description.experiment import LogError, read_log  # noqa: E402,F401 (the old names)
from vexlar.detector.geometry import PIXEL_MM, cross_lines  # noqa: E402

# XDS reads a keyword's value up to a blank, takes '!' as the start of a comment, '?'
# as a digit of the frame number and '=' as the end of a keyword.
XDS_UNREADABLE = re.compile(r"[\s!?=]|[\x00-\x1f\x7f]")


def name_template(output: str, last: int) -> str:
    """vexlar's numbered CBF names as an XDS template: OUTPUT_ and the number padded
    with zeros to the width of the last frame number, one '?' per digit."""
    name = experiment.template_of(output, last)
    return os.path.join(os.path.dirname(output), xds_digits(name))


def xds_digits(template: str) -> str:
    """A description's file-name template with XDS's '?' for its run of '#' before
    ".cbf" (a '#' of the output root stays)."""
    return re.sub(r"#+(?=\.cbf$)", lambda digits: "?" * len(digits.group()), template)


def check_template(template: str) -> str:
    """`template` if XDS can read it as one value, its only '?' the digits of the
    number (before .cbf, or .h5 for durin); else Refusal with a way out."""
    if XDS_UNREADABLE.search(re.sub(r"\?+(?=\.(cbf|h5)$)", "", template)):
        shown = template.encode("unicode_escape").decode("ascii")
        raise Refusal(f"XDS cannot read the file names {shown}: they hold a blank, '!', '?', '=' "
                      "or a control character; make a symlink of a plain name to their "
                      "directory, or rename the files")
    return template


def check_library(path: str) -> str:
    """The path to write on the LIB= line for durin's plugin `path`: a path (one that
    holds a '/', or names a file in the working directory) resolved to an absolute
    one, since XDS runs in the XDS.INP's folder, and refused when it names no regular
    file; a bare name of no file here as given, for the dynamic loader's search (its
    LD_LIBRARY_PATH). Refusal too when XDS cannot read it as one value: a blank would
    split it, a '!' start a comment."""
    if "/" in path or os.path.lexists(path):
        why = why_not_regular(path)
        if why is not None:
            raise Refusal(f"--lib {path}: {why}: give the path of durin's plugin "
                          "(durin-plugin.so)")
        path = os.path.abspath(path)
    if XDS_UNREADABLE.search(path):
        shown = path.encode("unicode_escape").decode("ascii")
        raise Refusal(f"--lib {shown}: XDS cannot read a path that holds a blank, '!', '?', '=' "
                      "or a control character; make a symlink of a plain name to the plugin")
    return path


def untrusted_lines(description: dict) -> list[str]:
    """The description's untrusted regions as XDS lines that leave out every pixel
    DIALS masks, each region fitted by its own shape (see untrusted.cover_regions)."""
    width, height = experiment.image_size(description)
    return cover.cover_regions(description, counts.cross_mask(width, height))


def xds_inp_text(description: dict, template: str, beam_readout=None, *, library=None,
                 untrusted=None, described=True, bitshuffled=False) -> str:
    """The text of XDS.INP for the run of `description`, its frames named by the XDS
    `template` ('?' for the digits). With `library` (an NXmx file read through durin's
    plugin) the LIB= line names it; `untrusted` (XDS lines) replaces the description's
    untrusted regions; `described` False says the geometry is the file's own, and
    `bitshuffled` that its frames need HDF5's bitshuffle filter. Raises Refusal for a
    template XDS cannot read."""
    check_template(template)
    frames, detector = description["frames"], description["detector"]
    nx, ny = experiment.image_size(description)
    bx, by = detector["beam_centre"]
    # XDS's pixel coordinates are DIALS's + 0.5.
    orgx, orgy = bx + 0.5, by + 0.5
    pixel_mm = detector.get("pixel_size", PIXEL_MM)
    first, last = frames["first"], frames["last"]
    overload = experiment.scale(description)[1]
    axis = experiment.rotation(description)[0]
    start, oscillation = experiment.file_oscillation(description, first)
    runs = experiment.unbroken_runs(description)
    background = runs[0] if runs else (first, last)
    source = "the description" if described else "the file"
    origin_note = f"read-out beam position {beam_readout[0]} {beam_readout[1]} on the expanded " \
        "grid" if beam_readout else f"beam centre of {source}"
    wavelength = description["beam"]["wavelength"]
    voltage = description["beam"].get("voltage_kv")
    wavelength_note = f"electrons of {voltage:g} kV" if voltage else "electrons"
    ax, ay, az = axis
    files = "vexlar-nxmx's NXmx file" if library else "vexlar's CBF files"
    lines = [
        f"! XDS.INP for {files} of a Timepix quad, written by vexlar-xds-inp",
        "JOB= XYCORR INIT COLSPOT IDXREF DEFPIX INTEGRATE CORRECT",
        *([f"LIB= {library}  ! durin's HDF5 plugin, which reads the NXmx file"] if library else []),
        *(["! Its frames are bitshuffle/LZ4 (HDF5 filter 32008): durin's HDF5 must find that",
           "! filter (HDF5_PLUGIN_PATH), or convert with vexlar-nxmx -z deflate."]
          if bitshuffled else []),
        f"NAME_TEMPLATE_OF_DATA_FRAMES= {template}",
        f"DATA_RANGE= {first} {last}",
        *(f"EXCLUDE_DATA_RANGE= {a} {b}  ! not converted"
          for a, b in experiment.runs_of(frames.get("missing", []))),
        *(f"EXCLUDE_DATA_RANGE= {a} {b}  ! left out by the description"
          for a, b in experiment.runs_of(sorted(set(frames.get("excluded", []))
                                                - set(frames.get("missing", []))))),
        f"SPOT_RANGE= {first} {last}",
        f"BACKGROUND_RANGE= {background[0]} {min(background[1], background[0] + 9)}",
        "",
        "! Pixel values are counts x the file's long_pixel_divisor, summed over its "
        "frames_summed read-outs." if library else
        "! Pixel values are counts x the long-pixel divisor (-X), summed over -s frames.",
        f"DETECTOR= PILATUS MINIMUM_VALID_PIXEL_VALUE= 0 OVERLOAD= {overload:.0f}",
        "SENSOR_THICKNESS= 0.0  ! electrons: no parallax correction",
        f"NX= {nx} NY= {ny} QX= {pixel_mm:g} QY= {pixel_mm:g}",
        "DIRECTION_OF_DETECTOR_X-AXIS= 1.0 0.0 0.0",
        "DIRECTION_OF_DETECTOR_Y-AXIS= 0.0 1.0 0.0",
        f"ORGX= {orgx:.2f} ORGY= {orgy:.2f}  ! {origin_note}",
        f"DETECTOR_DISTANCE= {detector['distance']:g}",
        "",
        "! The chip cross: expanded lines copied from one long read-out pixel each.",
    ]
    readout = frames.get("readout", [512, 512])
    for begin, end in cross_lines(readout[0]):
        lines.append(cover.rectangle_line(begin, 0, end, ny))
    for begin, end in cross_lines(readout[1]):
        lines.append(cover.rectangle_line(0, begin, nx, end))
    user_regions = untrusted_lines(description) if untrusted is None else untrusted
    if user_regions:
        origin = "the description" if untrusted is None else \
            "the file's pixel_mask, in a bit (8) that durin does not hand XDS"
        lines += [f"! The untrusted regions of {origin}.", *user_regions]
    turn = " (the stage turns backwards: the axis is reversed)" \
        if description["goniometer"]["oscillation"] < 0 else ""
    lines += [
        "",
        f"! Rotation axis in XDS's frame{turn}.",
        f"ROTATION_AXIS= {ax:.6f} {0.0 - ay:.6f} {0.0 - az:.6f}",
        f"OSCILLATION_RANGE= {oscillation:g}",
        f"STARTING_ANGLE= {start:g}",
        f"STARTING_FRAME= {first}",
        f"X-RAY_WAVELENGTH= {wavelength:.6g}  ! {wavelength_note}",
        "INCIDENT_BEAM_DIRECTION= 0.0 0.0 1.0",
        "FRACTION_OF_POLARIZATION= 0.5",
        "POLARIZATION_PLANE_NORMAL= 0.0 1.0 0.0",
        "",
        "! The camera length is calibrated: kept fixed in refinement.",
        "REFINE(IDXREF)= CELL BEAM ORIENTATION AXIS",
        "REFINE(INTEGRATE)= CELL BEAM ORIENTATION",
        "REFINE(CORRECT)= CELL BEAM ORIENTATION AXIS",
        "",
        "SPACE_GROUP_NUMBER= 0",
        "UNIT_CELL_CONSTANTS= 0 0 0 0 0 0",
        "",
    ]
    return "\n".join(lines)


def dials_phil(description: dict) -> str:
    """The dials.import settings of the run, for files read by vexlar's format class
    without their description beside them (a class from before descriptions, files
    copied elsewhere): geometry, and the trusted range of counts for the run's -s.
    With missing files dials.import makes one sweep per unbroken run and gives each
    the same start; the comment lines give each run's own. The camera length is a
    calibration, kept fixed in dials.index and dials.refine; dials.import refuses
    their settings in its file, so comment lines give the option for those steps."""
    frames, detector = description["frames"], description["detector"]
    axis, _, _ = experiment.rotation(description)
    start, width = experiment.file_oscillation(description, frames["first"])
    saturation = description["detector"]["saturation"]
    lines = [
        "# dials.import settings for vexlar's CBF files, written by vexlar-xds-inp.",
        "# Use: dials.import FILES THIS_FILE; not needed where the experiment description",
        "# stands beside the files: vexlar's format class reads it itself.",
        "# Keep the calibrated camera length in dials.index and dials.refine (dials.import",
        "# takes no refinement setting from this file):",
        "#   dials.index imported.expt strong.refl detector.fix=distance",
        "#   dials.refine indexed.expt indexed.refl detector.fix=distance",
    ]
    runs = experiment.unbroken_runs(description)
    if len(runs) > 1:
        lines.append("# Files are missing: import each unbroken run on its own, with its start:")
        for a, b in runs:
            run_start = experiment.file_oscillation(description, a)[0]
            lines.append(f"#   files {a}-{b}: geometry.scan.oscillation={run_start:.6g},{width:.6g}")
    lines += [
        "geometry {",
        f"  scan.oscillation = {start:.6g},{width:.6g}",
        "  goniometer.axes = {:.7f},{:.7f},{:.7f}".format(*axis),
        f"  beam.wavelength = {description['beam']['wavelength']:.7g}",
        "  beam.polarization_fraction = 0.5",
        "  detector {",
        f"    distance = {detector['distance']:.6g}",
        "    fast_slow_beam_centre = {:.6g},{:.6g}".format(*detector["beam_centre"]),
        f"    panel.trusted_range = -0.5,{saturation - 0.5:.1f}",
        "  }",
        "}",
        "",
    ]
    return "\n".join(lines)


def durin_template(path: str) -> str:
    """The NAME_TEMPLATE_OF_DATA_FRAMES that makes durin read the NXmx file `path`:
    durin takes the template's '??????.h5' for 'master.h5', so the file must be named
    PREFIX_master.h5 and the template is PREFIX_??????.h5. Else Refusal with a way out."""
    directory, name = os.path.split(path)
    if not name.endswith("_master.h5"):
        raise Refusal(f"{path}: durin reads an NXmx file only by a name ending in _master.h5; "
                      f"rename it or make a link, e.g. ln -s {name} "
                      f"{name.rsplit('.', 1)[0]}_master.h5")
    return os.path.join(directory, name[: -len("master.h5")] + "??????.h5")


def nxmx_untrusted_lines(mask) -> list[str]:
    """The XDS lines that leave out the pixels of an NXmx pixel_mask that durin does
    not mask itself (durin masks only pixel_mask & 0xFF), fitted as few shapes (see
    untrusted.cover_mask); pixels the mask marks anyway may be left out with them."""
    # The regions whole, where the chip cross (durin's) runs through them too: an arm
    # across the cross is one shape, not three.
    regions = nxmx.untrusted_beyond_durin(mask)
    if not (regions & ~nxmx.untrusted_by_durin(mask)).any():
        return []
    return cover.cover_mask(regions, mask != 0)


def nxmx_description(path: str, described: str | None = None) -> tuple[dict, list[str]]:
    """The run of the vexlar-nxmx file `path` (its frames, the missing ones among
    them, sum, divisor and saturation), its geometry from the file or from the
    experiment description `described`, and the XDS lines for its mask. Refusal for a
    file that is not vexlar-nxmx's, one with a field that breaks its rule (naming
    it: nxmx.read checks each as the description's rules check theirs), or a
    description of another run."""
    # The system's reason first: HDF5's own is one long line, and it would wait on a FIFO.
    require_regular_file(path)
    try:
        description, mask = nxmx.read(path)
    except OSError:
        raise Refusal(f"{path}: not an HDF5 file") from None
    except (KeyError, experiment.DescriptionError, nxmx.FileError) as error:
        raise Refusal(f"{path}: {error}") from None
    if described is not None:
        description = _described_nxmx(path, description, experiment.load(described), described)
    return description, nxmx_untrusted_lines(mask)


def _described_nxmx(path: str, held: dict, own: dict, described: str) -> dict:
    """The description `own` (read from `described`) with the frames, sum and
    saturation of the file `path`, as nxmx.read gives them in `held`; Refusal unless
    the file converted the description's raw range from its first raw frame."""
    frames = held["frames"]
    raw = own["frames"]["raw_last"] - own["frames"]["raw_first"] + 1
    expected = (raw - 1) // frames["sum"] + 1
    if expected != frames["last"]:
        raise Refusal(f"{path}: {frames['last']} frames of {frames['sum']} read-outs, not the "
                      f"{expected} of the {raw} raw frames of {described}: another range")
    file_start = experiment.file_oscillation(held, 1)[0]
    own_start = experiment.rotation(own)[1]
    if abs(file_start - own_start) > 1e-6:
        raise Refusal(f"{path}: its first frame starts at {file_start:g} deg, the run of "
                      f"{described} at {own_start:g} deg: another range")
    detector = {**own["detector"], "saturation": held["detector"]["saturation"]}
    return {**own, "frames": frames, "detector": detector}


def _options(argv):
    parser = Options(
        "vexlar-xds-inp",
        description="Writes an XDS.INP for a series converted with vexlar -v: from the run's "
                    "experiment description, or from the log and the geometry options.",
    )
    parser.add_argument("log", nargs="?", help="standard output of the vexlar -v run")
    parser.add_argument("--nxmx", metavar="FILE",
                        help="write the XDS.INP for this NXmx file of vexlar-nxmx, read through "
                             "durin (named PREFIX_master.h5)")
    parser.add_argument("--lib", metavar="FILE", default="durin-plugin.so",
                        help="durin's plugin, for the LIB= line of --nxmx: a path is checked "
                             "and written absolute, a bare name is left to the loader's "
                             "search [durin-plugin.so]")
    parser.add_argument("--experiment", metavar="FILE",
                        help="the run's experiment description (instead of the log and the "
                             "geometry options)")
    parser.add_argument("--dials-phil", metavar="FILE",
                        help="also write dials.import settings, for the files read without their "
                             "description beside them")
    options.add_geometry(parser, required=False)
    # vexlar-experiment's checks ask for it; the log road takes the log's.
    parser.set_defaults(beam_centre=None)
    parser.add_argument("-o", "--output", default="-",
                        help="file to write, its folders made when missing [standard output]")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="accepted as by vexlar's other programs; this one shows nothing "
                             "but refusals")
    args = parser.parse_args(argv)
    if args.nxmx is not None and args.log is not None:
        parser.error("give either the log or --nxmx")
    if args.nxmx is None and (args.log is None) == (args.experiment is None):
        parser.error("give either the log or --experiment")
    if args.log is not None and options.missing_geometry(args):
        parser.error("with a log, give " + ", ".join(options.missing_geometry(args)))
    return args


def _from_log(args):
    """The description of the log's run from the geometry options, as vexlar-experiment
    builds it and checks it (its warnings printed; its beam centre found in the
    frames when they are at hand), its template and beam line."""
    facts = read_log(read_bytes(args.log))
    description = experiment.build(facts, **options.geometry_values(args),
                                   missing=experiment.missing_files(facts)[0], validated=False)
    description, warnings, _ = command.held_to_the_rules(description, facts, args)
    for line in warnings:
        print(f"vexlar-xds-inp: {line}", file=sys.stderr)
    template = name_template(facts["output"], facts["last"])
    return description, template, facts["beam_readout"]


def check_counts_beside(description: dict, path: str) -> None:
    """Refusal when one of the run's first files beside the description `path` was not
    written as it says (plausibility.stale_files): an XDS.INP from it would give XDS
    another OVERLOAD than the files'."""
    stale = plausibility.stale_files(description, os.path.dirname(path) or ".")
    if stale is not None:
        raise Refusal(f"{stale}; {experiment.STALE_ADVICE} ({path})")


def _from_description(args):
    description = experiment.load(args.experiment)
    directory = os.path.dirname(args.experiment) or "."
    experiment.check_files_beside(description, args.experiment)
    check_counts_beside(description, args.experiment)
    if args.output != "-":
        directory = os.path.relpath(directory, os.path.dirname(args.output) or ".")
    name = xds_digits(description["frames"]["template"])
    template = name if directory == "." else os.path.join(directory, name)
    return description, template, None


def _from_nxmx(args):
    library = check_library(args.lib)
    description, untrusted = nxmx_description(args.nxmx, args.experiment)
    template = durin_template(args.nxmx)
    if args.output != "-":
        template = os.path.relpath(template, os.path.dirname(args.output) or ".")
    return xds_inp_text(description, template, library=library, untrusted=untrusted,
                        described=args.experiment is not None,
                        bitshuffled=nxmx_bitshuffled(args.nxmx))


# HDF5's registered number of the bitshuffle filter.
BITSHUFFLE_FILTER = 32008


def nxmx_bitshuffled(path: str) -> bool:
    """True when the frames of the NXmx file `path` are compressed with the bitshuffle
    filter (vexlar-nxmx's default -z bslz4), which durin's HDF5 decodes only with
    that filter's plugin; False for deflate, or a file h5py cannot say it of."""
    import h5py

    try:
        with h5py.File(path, "r") as f:
            plist = f["/entry/data/data"].id.get_create_plist()
            return any(plist.get_filter(k)[0] == BITSHUFFLE_FILTER
                       for k in range(plist.get_nfilters()))
    except (OSError, KeyError, ValueError):
        return False


def main(argv=None) -> int:
    args = _options(argv)

    def body():
        if args.nxmx is not None:
            write_text(args.output, _from_nxmx(args))
            return 0
        if args.log is not None:
            description, template, beam = _from_log(args)
        else:
            description, template, beam = _from_description(args)
        text = xds_inp_text(description, template, beam)
        if args.dials_phil:
            check_target(args.output)
            write_text(args.dials_phil, dials_phil(description))
        write_text(args.output, text)
        return 0

    return run("vexlar-xds-inp", body)


if __name__ == "__main__":
    interrupt.exit_after(main)
