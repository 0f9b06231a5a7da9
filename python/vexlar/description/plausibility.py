# SPDX-License-Identifier: BSD-3-Clause
"""What a run's description must look like to be of an electron diffraction run on
the Timepix quad: the slips a user makes in describing a run, found by what the run
itself implies rather than by a guess.

- The camera length, with the wavelength, puts a resolution at the detector's edge.
  Electron diffraction records spots between a few A and about 0.5 A, so an edge
  sharper than 0.15 A (the spots of the best crystals within the inner third of the
  detector) or coarser than 10 A (no crystal's spots beyond the first orders) is a
  camera length given in metres or cm, or a calibration in other units.
- Electron microscopes accelerate through 20 to 3000 kV: a voltage outside that was
  given in volts or MV, and a wavelength outside 0.0036-0.086 A is not an electron's
  (X-rays, nm, pm).
- vexlar's log gives the beam as the brightest read-out pixel ("FS ! X Y"); a beam
  centre equal to those numbers as they stand is in read-out pixels, off by up to
  four and a half pixels on the expanded grid (240,268 is 240.5,272.5). One off the
  detector's image is a slip of digits: a rotation series's direct beam falls on it.
  Frames that hold no counts at all (every brightest pixel 0) give an FS ! line at
  a corner, which means nothing.
- A beam centre on the widened chip cross lies on masked pixels: the brightest
  pixel there is a copy of a long read-out pixel, often not the beam (a beam stop's
  shadow moves the maximum), and dials.search_beam_position finds the beam better.
- A transmission electron microscope's stage tilts through less than half a turn
  (about +-80 degrees at most): a rotation per raw frame that turns the run's raw
  frames through more than MOST_SWEEP_DEG is the whole run's turn, or the turn of an
  output file of -s S, given as the raw frame's.
- The frames show the beam centre themselves, as the centre of symmetry of their
  Friedel pairs (beam_centre.py): a --beam-centre more than a few pixels from it is
  likelier a slip than the frames.
- The run's CBF files show their long-pixel divisor (see counts.pixel_divisor); a
  description with another one gives every count scaled wrongly.

Each check has a name that `--no-check NAME` of vexlar-experiment takes to accept a
value that is really meant.
"""

from __future__ import annotations

import math
import os
import stat
from dataclasses import dataclass

from vexlar.detector import counts
from vexlar.description import experiment
from vexlar.detector.geometry import PIXEL_MM, cross_lines, expanded_centre
from vexlar.formats import cbf_file

# The names of the checks, in the order they run.
CHECKS = ("voltage", "distance", "oscillation", "divisor", "beam-centre", "cross")

LOWEST_KV = 20.0
HIGHEST_KV = 3000.0
SHARPEST_EDGE_A = 0.15
COARSEST_EDGE_A = 10.0
MOST_SWEEP_DEG = 180.0
# Files of the run whose divisor is read, at most, among the first names tried; and
# the most bytes read of one.
DIVISOR_FILES = 3
DIVISOR_NAMES_TRIED = 20
LARGEST_CBF_BYTES = 64 << 20
# A given beam centre this far (px) from the one the frames show is warned of.
FOUND_CENTRE_DISAGREEMENT_PX = 3.0


@dataclass(frozen=True)
class Finding:
    """One slip found: the check's name, whether the value is refused (else a
    warning) and the line that says what is wrong and what to give instead."""

    check: str
    refused: bool
    message: str


def resolution_at(radius_mm: float, distance_mm: float, wavelength: float) -> float:
    """The resolution in A of a spot `radius_mm` from the beam on a flat detector
    `distance_mm` away: wavelength / (2 sin theta), tan 2 theta = radius / distance."""
    two_theta = math.atan2(radius_mm, distance_mm)
    return wavelength / (2.0 * math.sin(two_theta / 2.0))


def edge_resolution(description: dict) -> float:
    """The resolution at the detector's edge: at half its width from the beam, which
    is the mean distance from any beam centre on the detector to its four edges
    (14.19 mm for the quad's 516 x 516 pixels): 0.94 A at 530 mm and 200 kV."""
    width, height = experiment.image_size(description)
    detector = description["detector"]
    radius = (width + height) / 4.0 * detector.get("pixel_size", PIXEL_MM)
    return resolution_at(radius, detector["distance"], description["beam"]["wavelength"])


def _plausible_edge(resolution: float) -> bool:
    return SHARPEST_EDGE_A <= resolution <= COARSEST_EDGE_A


def _plausible_kv(voltage_kv: float) -> bool:
    return LOWEST_KV <= voltage_kv <= HIGHEST_KV


def _keep(check: str) -> str:
    return f"(--no-check {check} to keep it)"


def check_voltage(voltage_kv: float | None, wavelength: float | None) -> Finding | None:
    """A refusal for a voltage no electron microscope uses, or a wavelength that is
    not an electron's, naming the unit it was likely given in; None when plausible.
    Only the one the user gave is passed."""
    if voltage_kv is not None:
        if _plausible_kv(voltage_kv):
            return None
        if _plausible_kv(voltage_kv / 1000.0):
            hint = f"did you give volts? {voltage_kv:g} V is {voltage_kv / 1000.0:g} kV"
        elif _plausible_kv(voltage_kv * 1000.0):
            hint = f"did you give MV? {voltage_kv:g} MV is {voltage_kv * 1000.0:g} kV"
        else:
            hint = "give the acceleration voltage in kV"
        return Finding("voltage", True, f"--voltage {voltage_kv:g} kV: no electron microscope "
                       f"runs below {LOWEST_KV:g} or above {HIGHEST_KV:g} kV; {hint} "
                       + _keep("voltage"))
    if wavelength is None:
        return None
    shortest = experiment.electron_wavelength(HIGHEST_KV)
    longest = experiment.electron_wavelength(LOWEST_KV)
    if shortest <= wavelength <= longest:
        return None
    hints = []
    if shortest <= wavelength * 10.0 <= longest:
        hints.append(f"in nm ({wavelength * 10.0:g} A)")
    if wavelength > 0.3:
        hints.append("an X-ray wavelength")
    if shortest <= wavelength / 100.0 <= longest:
        hints.append(f"in pm ({wavelength / 100.0:g} A)")
    hint = f"is it {' or '.join(hints)}?" if hints else "give the electrons' wavelength in A"
    return Finding("voltage", True, f"--wavelength {wavelength:g} A is not that of electrons of "
                   f"{LOWEST_KV:g}-{HIGHEST_KV:g} kV ({shortest:.4f}-{longest:.4f} A); {hint} "
                   + _keep("voltage"))


def check_distance(description: dict, calibration: float | None = None) -> Finding | None:
    """A refusal for a camera length (given, or from `calibration`) that puts the
    detector's edge outside SHARPEST_EDGE_A..COARSEST_EDGE_A, naming the unit it
    was likely given in; None when plausible."""
    edge = edge_resolution(description)
    if _plausible_edge(edge):
        return None
    distance = description["detector"]["distance"]
    where = f"puts the detector's edge at {edge:.3g} A, " + (
        "beyond" if edge < SHARPEST_EDGE_A else "short of") + \
        f" any electron diffraction ({SHARPEST_EDGE_A:g}-{COARSEST_EDGE_A:g} A)"

    def plausible_at(factor):
        scaled = {**description, "detector": {**description["detector"],
                                              "distance": distance * factor}}
        return _plausible_edge(edge_resolution(scaled))

    if calibration is not None:
        hint = f"is it in nm^-1 per pixel ({calibration / 10.0:g} A^-1)?" if plausible_at(10.0) \
            else "give it in A^-1 per pixel"
        return Finding("distance", True, f"--calibration {calibration:g} A^-1 per pixel gives a "
                       f"camera length of {distance:.4g} mm, which {where}; {hint} "
                       + _keep("distance"))
    for factor, unit in ((1000.0, "metres"), (10.0, "cm"), (0.001, "micrometres")):
        if plausible_at(factor):
            hint = f"is it in {unit} ({distance * factor:g} mm)?"
            break
    else:
        hint = "give the camera length in mm"
    return Finding("distance", True, f"--distance {distance:g} mm {where}; {hint} "
                   + _keep("distance"))


def sweep(description: dict) -> float:
    """The whole turn of the run's raw frames in degrees (positive): |oscillation| x
    the raw frames raw_first..raw_last."""
    frames = description["frames"]
    raw = frames["raw_last"] - frames["raw_first"] + 1
    return abs(float(description["goniometer"]["oscillation"])) * raw


def check_oscillation(description: dict) -> Finding | None:
    """A refusal for a rotation per raw frame that turns the run through more than
    MOST_SWEEP_DEG, naming what it likely is (the whole run's turn, an output file's);
    None when plausible."""
    turn = sweep(description)
    if turn <= MOST_SWEEP_DEG:
        return None
    frames = description["frames"]
    raw = frames["raw_last"] - frames["raw_first"] + 1
    given = float(description["goniometer"]["oscillation"])
    hints = []
    if abs(given) <= MOST_SWEEP_DEG:
        hints.append(f"the whole run's turn ({given / raw:.6g} deg per raw frame)")
    if frames["sum"] > 1 and turn / frames["sum"] <= MOST_SWEEP_DEG:
        hints.append(f"an output file's turn at -s {frames['sum']} "
                     f"({given / frames['sum']:.6g} deg per raw frame)")
    hint = f"is it {' or '.join(hints)}?" if hints else "give the rotation per raw frame"
    return Finding("oscillation", True, f"--oscillation {given:g} deg per raw frame turns the "
                   f"run's {raw} raw frames through {turn:g} deg, more than any electron "
                   f"microscope's stage tilts ({MOST_SWEEP_DEG:g} deg); {hint} "
                   + _keep("oscillation"))


def _cbf_values(path: str):
    """The pixel values of one of vexlar's CBF files, as a numpy array of rows, read
    without dxtbx (cbf_file); None for a file that is not a regular file of vexlar's,
    or too large to be one. CbfError (a ValueError) for a damaged one."""
    info = os.stat(path)
    if not stat.S_ISREG(info.st_mode) or info.st_size > LARGEST_CBF_BYTES:
        return None
    with open(path, "rb") as f:
        data = f.read(LARGEST_CBF_BYTES)
    if not cbf_file.written_by_vexlar(data):
        return None
    return cbf_file.parse(data)


def files_divisor(description: dict, directory: str) -> tuple[int, str] | None:
    """The long-pixel divisor that the run's CBF files in `directory` were written
    with, and the first file that shows it: the greatest common divisor of what
    counts.pixel_divisor finds in up to DIVISOR_FILES files with enough counts to
    tell. None when no file tells (none there, too sparse, damaged)."""
    frames = description["frames"]
    missing = set(frames.get("missing", []))
    numbers = [n for n in range(frames["first"], frames["last"] + 1) if n not in missing]
    found, shown, read = 0, None, 0
    for number in numbers[:DIVISOR_NAMES_TRIED]:
        if read == DIVISOR_FILES:
            break
        path = os.path.join(directory, experiment.file_name(frames["template"], number))
        try:
            values = _cbf_values(path)
        except (OSError, ValueError, RuntimeError, ImportError):
            continue
        if values is None:
            continue
        read += 1
        divisor = counts.determined_divisor(values)
        if divisor is None:
            continue
        found = math.gcd(found, divisor)
        shown = shown or path
    return (found, shown) if found else None


def check_divisor(description: dict, directory: str) -> Finding | None:
    """A refusal when the run's files in `directory` were written with another -X
    than the description's divisor; None when they agree or do not tell."""
    told = files_divisor(description, directory)
    given = description["frames"]["divisor"]
    if told is None or told[0] == given:
        return None
    implied, path = told
    return Finding("divisor", True, f"--divisor {given}: {path} was written with -X {implied} "
                   "(the greatest common divisor of its ordinary pixels), and the format class "
                   f"would divide its counts by {given}; give --divisor {implied} "
                   + _keep("divisor"))


def check_beam_centre(description: dict, beam_readout, given) -> Finding | None:
    """A warning when the beam centre given is the log's "FS !" read-out pixel as it
    stands, with its expanded equivalent, or lies off the detector's image (a slip of
    digits: the direct beam of an electron diffraction run falls on the detector);
    None otherwise."""
    if given is None:
        return None
    width, height = experiment.image_size(description)
    x, y = (float(v) for v in given)
    if not (0 <= x <= width and 0 <= y <= height):
        return Finding("beam-centre", False, f"--beam-centre {x:g},{y:g} lies off the "
                       f"detector's {width} x {height} expanded pixels, where the direct beam "
                       "of a rotation series falls (--no-check beam-centre if it is meant)")
    if beam_readout is None or list(map(float, given)) != [float(v) for v in beam_readout]:
        return None
    expanded = [expanded_centre(v) for v in beam_readout]
    if expanded == list(map(float, given)):
        return None
    return Finding("beam-centre", False, "--beam-centre {:g},{:g} is the log's FS ! read-out "
                   "pixel as it stands; on the expanded grid its centre is {:g},{:g} "
                   "(--no-check beam-centre if it is meant)".format(*given, *expanded))


def check_found_centre(given, found) -> Finding | None:
    """A warning when the beam centre given lies more than
    FOUND_CENTRE_DISAGREEMENT_PX from the one `found` in the frames (a
    beam_centre.BeamCentre, or None when none was found); None otherwise."""
    if given is None or found is None:
        return None
    x, y = (float(v) for v in given)
    off = found.distance(x, y)
    if off <= FOUND_CENTRE_DISAGREEMENT_PX:
        return None
    return Finding("beam-centre", False, f"--beam-centre {x:g},{y:g} is {off:.1f} px from the "
                   f"frames' centre of symmetry {found.x:.2f},{found.y:.2f} ({found.pairs} "
                   f"Friedel pairs, spread {found.spread:.2f} px); leave --beam-centre out to "
                   "take the frames' (--no-check beam-centre if it is meant)")


def check_blank(brightest, given, found=None) -> Finding | None:
    """A warning when the log's frames hold no counts at all (every brightest pixel 0)
    and the beam centre comes from its FS ! line, which then points at a corner;
    None otherwise."""
    if given is not None or found is not None or brightest != 0:
        return None
    return Finding("beam-centre", False, "every frame's brightest pixel in the log is 0 counts: "
                   "the frames hold nothing, so the beam centre from its FS ! line means "
                   "nothing; check the raw files and give --beam-centre "
                   "(--no-check beam-centre if it is meant)")


def check_cross(description: dict, given, found=None) -> Finding | None:
    """A warning when the beam centre given or taken from the log's FS ! line lies
    on the widened chip cross, whose pixels are masked; None otherwise, and for one
    `found` in the frames: their symmetry does not rest on the cross's pixels."""
    if given is None and found is not None:
        return None
    x, y = description["detector"]["beam_centre"]
    readout = description["frames"].get("readout", [512, 512])
    lines = [f"{name} {start}-{end - 1}"
             for name, value, count in (("columns", x, readout[0]), ("rows", y, readout[1]))
             for start, end in cross_lines(count) if start <= value < end]
    if not lines:
        return None
    source = "--beam-centre" if given is not None else "the beam centre from the log's FS ! line"
    return Finding("cross", False, f"{source} {x:g},{y:g} lies on the chip cross (expanded "
                   f"{' and '.join(lines)}), whose pixels are masked and are copies of a long "
                   "read-out pixel: find the beam with dials.search_beam_position "
                   "(--no-check cross if it is meant)")


def findings(description: dict, beam_readout=None, *, voltage_kv=None, wavelength=None,
             calibration=None, beam_centre=None, directory=None,
             brightest=None, found=None) -> list[Finding]:
    """Every slip found in `description`, in the order of CHECKS. The other values are
    what the user gave (None for what was not given): the voltage or wavelength, the
    calibration, the beam centre; `beam_readout` is the log's "FS !" pixel and
    `directory` where the run's CBF files are (None: not looked at); `brightest` the
    log's brightest count of any frame (None: not known); `found` the beam centre
    the frames show (a beam_centre.BeamCentre; None: none found or not looked for)."""
    found = [
        check_voltage(voltage_kv, wavelength),
        check_distance(description, calibration),
        check_oscillation(description),
        check_divisor(description, directory) if directory is not None else None,
        check_beam_centre(description, beam_readout, beam_centre),
        check_found_centre(beam_centre, found),
        check_blank(brightest, beam_centre, found),
        check_cross(description, beam_centre, found),
    ]
    return [f for f in found if f is not None]


# The run's files whose counts a reader holds to the description, at most.
STALE_FILES = 3


def stale_files(description: dict, directory: str) -> str | None:
    """Why the first of the run's files in `directory` (up to STALE_FILES of them,
    missing and excluded ones passed over) that the description's divisor or sum does
    not fit was not written as it says (experiment.stale_counts), naming the file;
    None when they fit or do not tell."""
    frames = description["frames"]
    passed_over = set(experiment.left_out(description))
    read = 0
    for number in range(frames["first"], frames["last"] + 1):
        name = os.path.join(directory, experiment.file_name(frames["template"], number))
        if number in passed_over or not os.path.isfile(name):
            continue
        try:
            values = _cbf_values(name)
        except (OSError, ValueError, RuntimeError, ImportError):
            values = None
        if values is None:
            continue
        stale = experiment.stale_counts(description, values)
        if stale is not None:
            return f"{name}: {stale}"
        read += 1
        if read == STALE_FILES:
            return None
    return None
