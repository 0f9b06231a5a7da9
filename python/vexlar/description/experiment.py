# SPDX-License-Identifier: BSD-3-Clause
"""The experiment description: one JSON file beside a run's CBF files that says what
the files cannot (docs/experiment.md defines its format, version 1).

vexlar's CBF header is fixed, so its distance, beam centre, wavelength and angles are
placeholders. The description is written once, by `vexlar-experiment` from the log of
the `vexlar -v` run and the user's values, and read by the dxtbx format class and by
`vexlar-xds-inp`. This module holds everything both need: reading the log, building,
checking, loading and saving a description, and what follows from one (each file's
angles, the untrusted pixels, the electron wavelength, the camera length).

Angles: output file n of a run covers the raw frames raw_first + (n - first) x sum
onwards, so its angles follow from its number alone, whichever other files are
missing. A stage turning backwards (negative oscillation) is handed on as the same
rotation in the forward sense about the reversed axis, since DIALS's scans and XDS
both want an increasing angle.
"""

from __future__ import annotations

import copy
import functools
import json
import logging
import math
import os
import re

import numpy as np

from vexlar.description import rules
from vexlar.detector import counts
from vexlar.output import pending_file
from vexlar.description.rules import DescriptionError  # noqa: F401 (for callers)
from vexlar.detector.geometry import (COUNTER_MAXIMUM, PIXEL_MM, STACK_DIVISOR, expanded_centre,
                                   expanded_size)

FORMAT = "vexlar-experiment"
VERSION = 1
SUFFIX = ".vexlar.json"

# CODATA 2018, SI units.
PLANCK = 6.62607015e-34
ELECTRON_MASS = 9.1093837015e-31
ELEMENTARY_CHARGE = 1.602176634e-19
LIGHT_SPEED = 299792458.0

logger = logging.getLogger("dxtbx.format.vexlar")


class LogError(ValueError):
    """A log that is not the log of a verbose vexlar series, or lacks a line."""


# ---------------------------------------------------------------------------
# Physics


def electron_wavelength(voltage_kv: float) -> float:
    """The relativistic wavelength in A of electrons accelerated through
    `voltage_kv` kilovolts: 200 -> 0.02508, 300 -> 0.01969. Raises ValueError for a
    voltage that is not a positive finite number."""
    if not (math.isfinite(voltage_kv) and voltage_kv > 0):
        raise ValueError("the voltage must be a positive number of kV")
    energy = ELEMENTARY_CHARGE * voltage_kv * 1e3
    rest = ELECTRON_MASS * LIGHT_SPEED**2
    momentum = math.sqrt(2.0 * ELECTRON_MASS * energy * (1.0 + energy / (2.0 * rest)))
    return PLANCK / momentum * 1e10


def distance_from_calibration(calibration: float, wavelength: float,
                              pixel_mm: float = PIXEL_MM) -> float:
    """The camera length in mm from a calibration in A^-1 per pixel: one pixel at
    the detector subtends pixel / L radians, which is wavelength x calibration for
    the small angles of electron diffraction. Raises ValueError for values that are
    not positive and finite."""
    values = (calibration, wavelength, pixel_mm)
    if not all(math.isfinite(v) and v > 0 for v in values):
        raise ValueError("calibration, wavelength and pixel size must be positive numbers")
    return pixel_mm / (wavelength * calibration)


def axis_from_angle(angle_deg: float) -> list[float]:
    """The rotation axis that makes `angle_deg` with the fast axis (+x) in the
    detector plane, turning towards +y (towards the top of the image, whose slow
    axis is -y): (cos, sin, 0)."""
    phi = math.radians(angle_deg)
    return [math.cos(phi), math.sin(phi), 0.0]


# ---------------------------------------------------------------------------
# The log of `vexlar -v`

_HEADER = (
    ("banner", re.compile(rb"---> Timepix converting files (\d+) to (\d+)")),
    ("output filename", re.compile(rb"    output filename set to (.*)", re.DOTALL)),
    ("summing", re.compile(rb"    summing (\d+) images")),
)
_BEAM = re.compile(rb"INCIDENT_BEAM_DIRECTION=(\S+) (\S+) FS ! (\d+) (\d+)")
_DATA_RANGE = re.compile(rb"DATA_RANGE= (\d+) (\d+)")
_MAXIMUM = re.compile(rb"Maximum value: (\d+) ")
_MISSING = b"Missing or ill-converted file numbers: "
_MISSING_ITEM = re.compile(rb"(\d+)(-(\d*))?")


def read_log(data) -> dict:
    """The facts of a `vexlar -v` series log, given as bytes (or text): output root
    (str), raw first and last frame, sum, data range (first and last output number),
    the read-out beam position of the "FS !" line (None when no frame was read) and
    the missing output numbers, and the brightest count of any frame. The log is split on line feeds only, and its three
    header lines must stand together and once each, so that an output root holding a
    line break cannot fake a line. Raises LogError for anything else."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    lines = data.split(b"\n")
    found = {}
    for key, pattern in _HEADER:
        at = [i for i, line in enumerate(lines) if pattern.fullmatch(line)]
        if len(at) > 1:
            raise LogError(f"the log holds {len(at)} {key} lines; does the output root hold a "
                           "line break?")
        if at:
            found[key] = at[0]
    absent = [key for key, _ in _HEADER if key not in found]
    if absent:
        raise LogError("not the log of a verbose vexlar series; missing: " + ", ".join(absent))
    start = found["banner"]
    if (found["output filename"], found["summing"]) != (start + 1, start + 2):
        raise LogError("the log's header lines are not together; does the output root hold a "
                       "line break?")
    first, last = (int(v) for v in _HEADER[0][1].fullmatch(lines[start]).groups())
    root_bytes = _HEADER[1][1].fullmatch(lines[start + 1]).group(1)
    total = int(_HEADER[2][1].fullmatch(lines[start + 2]).group(1))
    try:
        root = root_bytes.decode("utf-8")
    except UnicodeDecodeError:
        raise LogError("the output root is not UTF-8 text; rename the files or give a "
                       "symlink of a plain name") from None
    report = lines[start + 3:]
    data_ranges = [m for m in map(_DATA_RANGE.fullmatch, report) if m]
    errors = [line for line in report if line.startswith(b"*** Error")]
    if not data_ranges and errors:
        # vexlar prints DATA_RANGE once the series is done: a run that ended early (a
        # CBF file it could not write, a missing output directory) lacks it, and its
        # last error line says why.
        raise LogError("the run ended before its DATA_RANGE line; its last error: "
                       + errors[-1].decode("utf-8", "replace").strip())
    if len(data_ranges) != 1:
        raise LogError("not the log of a verbose vexlar series; missing: data_range")
    beams = [m for m in map(_BEAM.fullmatch, report) if m]
    data_range = tuple(int(v) for v in data_ranges[0].groups())
    if total < 1 or first > last or data_range != (first, first + (last - first) // total):
        raise LogError("the log's frame range, sum and DATA_RANGE line do not agree")
    return {
        "output": root,
        "first": first,
        "last": last,
        "sum": total,
        "data_range": data_range,
        "beam_readout": tuple(int(v) for v in beams[-1].groups()[2:]) if beams else None,
        "beam_offset_mm": tuple(float(v) for v in beams[-1].groups()[:2]) if beams else None,
        "missing": _missing_outputs(report, first, last, total),
        # The brightest pixel of all frames ("Maximum value:" lines); None without one.
        "brightest": max((int(m.group(1)) for m in map(_MAXIMUM.match, report) if m),
                         default=None),
    }


# vexlar's beam line: the brightest pixel's offset from the read-out centre, each
# 256-line block corrected for the long pixels between it and the centre, in mm;
# beyond the quad's own 512 lines the gap between its halves is added.
_BLOCK_CORRECTION = {-2: -6, -1: -2, 0: 4, 1: 10}
_PITCH_MM, _GAP_MM = 0.055, (9.8125, 2.575)


def logged_with_readout(facts: dict, readout) -> bool:
    """True when the log's beam line ("INCIDENT_BEAM_DIRECTION=DX DY FS ! X Y") is the
    one vexlar prints for frames of `readout` (fast, slow), or the log has none: the
    line's offsets follow from X, Y and the frame size, to the 6 digits printed."""
    if facts.get("beam_offset_mm") is None:
        return True
    for axis, size in enumerate(readout):
        index, logged = facts["beam_readout"][axis], facts["beam_offset_mm"][axis]
        delta = index - int(size) // 2
        correction = _BLOCK_CORRECTION.get(int(delta / 256))
        if index >= size or correction is None:
            return False
        offset = (delta + correction) * _PITCH_MM + (_GAP_MM[axis] if delta + correction > 512
                                                     else 0.0)
        if abs(offset - logged) > 1e-3:
            return False
    return True


def _missing_outputs(report: list[bytes], first: int, last: int, total: int) -> list[int]:
    """The output numbers of the groups the log lists as missing. vexlar lists the
    first numbers of failed groups: "m a-b" on the first line (m repeats a), then
    "a-b" per run, "a-" for a run still open at the end (up to last - 1), and last
    alone. A failure of `last` alone is not listed at all; see missing_files."""
    try:
        at = report.index(_MISSING)
    except ValueError:
        return []
    raw = set()
    for index, line in enumerate(report[at + 1:]):
        items = line.split(b" ")
        if index == 0 and len(items) == 2:
            items = items[1:]
        matches = [_MISSING_ITEM.fullmatch(item) for item in items]
        if not line or not all(matches):
            break
        for m in matches:
            low = int(m.group(1))
            high = low if m.group(2) is None else int(m.group(3) or last - 1)
            raw.update(range(low, high + 1))
    return sorted({first + (t - first) // total for t in raw
                   if first <= t <= last and (t - first) % total == 0})


# ---------------------------------------------------------------------------
# File names


_NUMBERED = re.compile(r"(.*?)_(denoised_)?(\d+)\.cbf")


def description_path(cbf_path: str) -> str | None:
    """Where the description of a CBF file stands: beside it, its name with the
    trailing "_<digits>.cbf" (and a "denoised_" before the digits) replaced by
    ".vexlar.json": cbf/xtal_007.cbf -> cbf/xtal.vexlar.json. None for a name vexlar
    does not number."""
    directory, name = os.path.split(os.fspath(cbf_path))
    m = _NUMBERED.fullmatch(name)
    return os.path.join(directory, m.group(1) + SUFFIX) if m else None


def file_number(cbf_path: str) -> tuple[int, bool] | None:
    """The number of a vexlar CBF file and whether it is a denoised one, from its
    name; None for a name vexlar does not number."""
    m = _NUMBERED.fullmatch(os.path.basename(os.fspath(cbf_path)))
    return (int(m.group(3)), m.group(2) is not None) if m else None


def template_of(root: str, raw_last: int) -> str:
    """The file-name template (no directory) of a run with output root `root`: the
    number is zero-padded to the width of the raw last frame number, one '#' per
    digit, and no "_" is added when the root ends in one: ("cbf/xtal", 100) ->
    "xtal_###.cbf"."""
    name = os.path.basename(root)
    stem = name if name.endswith("_") else name + "_"
    return stem + "#" * len(str(max(raw_last, 1))) + ".cbf"


_NUMBER_RUN = re.compile(r"(#+)\.cbf$")


def file_name(template: str, number: int, denoised: bool = False) -> str:
    """The file name of output file `number` under `template`: its run of '#' before
    ".cbf" the digits, zero-padded to the run's width (a '#' earlier in the name, from
    the output root, stays). A denoised file has "denoised_" before the digits."""
    digits = _NUMBER_RUN.search(template)
    width = len(digits.group(1))
    prefix = template[:digits.start()] + ("denoised_" if denoised else "")
    return prefix + str(number).zfill(width) + ".cbf"


def not_described(description: dict, cbf_path: str, size: tuple[int, int]) -> str | None:
    """Why the file `cbf_path`, of `size` (fast, slow) pixels, is not one that the
    description describes, or None when it is: a file of the run is named by the
    template, numbered first..last and not listed missing; a denoised file is numbered
    raw_first..raw_last; either is the expansion of the read-out."""
    if tuple(size) != image_size(description):
        return "its image is {} x {} pixels, not the {} x {} of frames.readout".format(
            *size, *image_size(description))
    known = file_number(cbf_path)
    frames = description["frames"]
    name = os.path.basename(os.fspath(cbf_path))
    if known is None:
        return "its name is not numbered as vexlar numbers its files"
    number, denoised = known
    if name != file_name(frames["template"], number, denoised):
        return f"its name is not {file_name(frames['template'], number, denoised)}, as the " \
               f"template {frames['template']} names it"
    low, high = (frames["raw_first"], frames["raw_last"]) if denoised else \
        (frames["first"], frames["last"])
    if not low <= number <= high:
        return f"its number {number} is outside {low}..{high}"
    if not denoised and number in frames["missing"]:
        return f"the description lists number {number} as missing"
    return None


def missing_files(facts: dict) -> tuple[list[int], list[int]]:
    """The missing output numbers of the run of `facts` (from read_log), and those
    among them that the log does not list. The log's list is completed from the
    files' directory (the root's, relative to the working directory) when that
    directory holds any of the run's files: vexlar does not list a failed last file
    when no earlier one failed."""
    first, last = facts["data_range"]
    template = template_of(facts["output"], facts["last"])
    directory = os.path.dirname(facts["output"]) or "."
    absent = [n for n in range(first, last + 1)
              if not os.path.exists(os.path.join(directory, file_name(template, n)))]
    if len(absent) == last - first + 1:
        return facts["missing"], []
    return sorted(set(absent) | set(facts["missing"])), sorted(set(absent) - set(facts["missing"]))


# ---------------------------------------------------------------------------
# Building, checking, loading, saving


def build(facts: dict, *, oscillation: float, axis=None, axis_angle=None, distance=None,
          calibration=None, wavelength=None, voltage_kv=None, beam_centre=None, start=0.0,
          divisor=3, readout=(512, 512), untrusted=(), exposure=None,
          missing=None, validated=True) -> dict:
    """The description of the run of `facts` (from read_log) with the user's values.
    One of `axis` (a vector, normalised here) or `axis_angle` (degrees in the
    detector plane); one of `distance` (mm) or `calibration` (A^-1 per pixel); one of
    `wavelength` or `voltage_kv` (200 when neither is given); the beam centre in
    expanded pixels, else the centre of the log's "FS !" pixel. `missing`, when
    given, replaces the log's list. Raises DescriptionError for nonsense: zero or
    non-finite values, a zero axis, a log of a run with nothing converted; with
    `validated` False the description's rules are left for the caller to apply
    (validate), so that a likelier slip can be named first."""
    first, last = facts["data_range"]
    missing = sorted(set(facts["missing"] if missing is None else missing))
    if facts["beam_readout"] is None or len(missing) == last - first + 1:
        raise DescriptionError("the log is of a run that converted nothing")
    if not logged_with_readout(facts, readout):
        raise DescriptionError(
            "frames.readout: {} x {} is not the size of the log's frames: their beam line "
            "(FS ! {} {}) was printed for another read-out; give the run's".format(
                *readout, *facts["beam_readout"]))
    if voltage_kv is None and wavelength is None:
        voltage_kv = 200.0
    try:
        if wavelength is None:
            wavelength = electron_wavelength(voltage_kv)
        _positive("beam.wavelength", wavelength)
        if distance is None:
            distance = distance_from_calibration(calibration, wavelength)
    except ValueError as error:
        raise DescriptionError(str(error)) from None
    beam = {"wavelength": wavelength}
    if voltage_kv is not None:
        beam["voltage_kv"] = voltage_kv
    beam["probe"] = "electron"
    if axis is None:
        axis = axis_from_angle(axis_angle)
    if beam_centre is None:
        beam_centre = [expanded_centre(v) for v in facts["beam_readout"]]
    detector = {
        "distance": distance,
        "beam_centre": list(beam_centre),
        "pixel_size": PIXEL_MM,
        "saturation": COUNTER_MAXIMUM * facts["sum"],
        "untrusted": list(untrusted),
    }
    if calibration is not None:
        detector["calibration"] = calibration
    description = {
        "format": FORMAT,
        "version": VERSION,
        "frames": {
            "template": template_of(facts["output"], facts["last"]),
            "first": first,
            "last": last,
            "missing": missing,
            "raw_first": facts["first"],
            "raw_last": facts["last"],
            "sum": facts["sum"],
            "divisor": divisor,
            "readout": [int(v) for v in readout],
        },
        "beam": beam,
        "detector": detector,
        "goniometer": {"axis": _unit(axis), "start": start, "oscillation": oscillation},
    }
    if exposure is not None:
        description["exposure"] = exposure
    return validate(description) if validated else description


def _positive(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) \
            or value <= 0:
        raise DescriptionError(f"{name}: {value!r} is not a positive number")
    return value


def _unit(axis) -> list[float]:
    """`axis` as a unit vector, in vexlar-nxmx's arithmetic (x / sqrt(x*x + y*y + z*z),
    added in that order; no sum(), which adds floats otherwise from Python 3.12 on),
    so that the NXmx file and the Python readers hold the same axis to the last bit."""
    vector = [float(v) for v in axis]
    if len(vector) != 3:
        raise DescriptionError("goniometer.axis: expected a vector of three numbers, not zero")
    x, y, z = vector
    length = math.sqrt(x * x + y * y + z * z)
    if not math.isfinite(length) or length == 0:
        raise DescriptionError("goniometer.axis: expected a vector of three numbers, not zero")
    return [x / length, y / length, z / length]


def check_region(region) -> dict:
    """`region` if it is one untrusted region as the rules define them (rectangle,
    circle, polygon of at least three points, pixel; a pixel is checked against the
    image later, with the description); else raises DescriptionError."""
    return rules.check_regions([region])[0]


def validate(description) -> dict:
    """A copy of `description`, its absent optional keys given their defaults, if it
    passes the rules of rules.json (see docs/experiment.md); else raises
    DescriptionError naming the key."""
    return rules.check(copy.deepcopy(description))


def load(path: str) -> dict:
    """The checked description in the file `path`, its defaults filled in. Raises
    DescriptionError, its message beginning with the path, for a file that cannot be
    read, is not a regular file, is too large or too deep, is no JSON, or breaks a
    rule."""
    try:
        return rules.check(rules.parse(rules.read_file(path)))
    except DescriptionError as error:
        raise DescriptionError(f"{path}: {error}") from None


def dumps(description: dict) -> str:
    """`description` as JSON text laid out as in docs/experiment.md: one field a
    line, lists on the line of their field."""

    def layout(value, indent):
        if not isinstance(value, dict):
            return json.dumps(value, ensure_ascii=False)
        inner = " " * (indent + 2)
        items = [f"{inner}{json.dumps(k)}: {layout(v, indent + 2)}" for k, v in value.items()]
        return "{\n" + ",\n".join(items) + "\n" + " " * indent + "}"

    return layout(description, 0) + "\n"


def save(description: dict, path: str) -> None:
    """Writes `description` to `path` as UTF-8 JSON (see dumps), all or nothing, by the
    rules of pending_file.write_file. Raises OSError."""
    pending_file.write_file(path, dumps(description).encode("utf-8"))


# ---------------------------------------------------------------------------
# What follows from a description


def rotation(description: dict) -> tuple[list[float], float, float]:
    """The rotation as DIALS and XDS want it, with an increasing angle: (axis,
    angle at the start of raw frame raw_first, degrees per raw frame > 0). A stage
    turning backwards becomes the same rotation about the reversed axis."""
    g = description["goniometer"]
    axis, start, width = _unit(g["axis"]), float(g.get("start", 0.0)), float(g["oscillation"])
    if width < 0:
        return [0.0 - v for v in axis], 0.0 - start, 0.0 - width
    return axis, start, width


def file_oscillation(description: dict, number: int, denoised: bool = False):
    """(start, width) in degrees of output file `number`, as rotation() turns: file
    n covers the raw frames from raw_first + (n - first) x sum, whether or not other
    files are missing. A denoised file holds the single raw frame of its number."""
    frames = description["frames"]
    _, start, width = rotation(description)
    if denoised:
        return start + (number - frames["raw_first"]) * width, width
    total = frames["sum"]
    return start + (number - frames["first"]) * total * width, total * width


def runs_of(numbers: list[int]) -> list[tuple[int, int]]:
    """Ascending numbers as runs (first, last) of consecutive ones."""
    runs = []
    for n in numbers:
        if runs and runs[-1][1] == n - 1:
            runs[-1] = (runs[-1][0], n)
        else:
            runs.append((n, n))
    return runs


def frame_list(numbers) -> str:
    """Frame numbers as a list a person reads and --exclude takes back: runs of
    consecutive numbers joined, "55,60-62"; "" for none."""
    return ",".join(f"{a}" if a == b else f"{a}-{b}" for a, b in runs_of(sorted(set(numbers))))


def parse_frame_list(text: str) -> list[int]:
    """The ascending numbers of a list in frame_list's form ("55,60-62"); ValueError
    for anything else (a range that runs backwards, a number above 65535, which no
    file of vexlar's carries)."""
    numbers = set()
    for item in text.split(","):
        m = re.fullmatch(r"\s*(\d{1,5})\s*(?:-\s*(\d{1,5})\s*)?", item)
        if not m or int(m.group(m.lastindex)) > 65535 or \
                (m.group(2) is not None and int(m.group(2)) < int(m.group(1))):
            raise ValueError(f"{text!r}: expected frame numbers such as 55,60-62")
        low = int(m.group(1))
        numbers.update(range(low, int(m.group(2) or low) + 1))
    return sorted(numbers)


def left_out(description: dict) -> list[int]:
    """The output numbers no reader reads: the missing files and those the
    description excludes (frames.excluded: a frame 4x brighter than the rest, say)."""
    frames = description["frames"]
    return sorted(set(frames.get("missing", [])) | set(frames.get("excluded", [])))


def unbroken_runs(description: dict) -> list[tuple[int, int]]:
    """The runs (first, last) of output numbers with no file missing or excluded."""
    frames = description["frames"]
    gaps = set(left_out(description))
    return runs_of([n for n in range(frames["first"], frames["last"] + 1) if n not in gaps])


def image_size(description: dict) -> tuple[int, int]:
    """The expanded image size (fast, slow) of the run's read-out."""
    return tuple(expanded_size(v) for v in description["frames"].get("readout", [512, 512]))


def region_mask(region: dict, width: int, height: int) -> np.ndarray:
    """The pixels of one untrusted region on a width x height image, as a bool array
    of rows (True = untrusted). Pixel i spans i to i + 1; circles and polygons take
    the pixels whose centres lie inside."""
    (shape, value), = region.items()
    mask = np.zeros((height, width), dtype=bool)
    if shape == "rectangle":
        x0, y0, x1, y1 = (int(math.ceil(v)) for v in value)
        mask[max(0, y0):max(0, y1), max(0, x0):max(0, x1)] = True
        return mask
    if shape == "pixel":
        i, j = value
        if i < width and j < height:
            mask[j, i] = True
        return mask
    y, x = np.mgrid[0:height, 0:width] + 0.5
    if shape == "circle":
        cx, cy, r = value
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    # Even-odd rule: a centre is inside when a ray towards +x crosses the edges an
    # odd number of times.
    inside = np.zeros_like(mask)
    points = [tuple(map(float, p)) for p in value]
    for (xa, ya), (xb, yb) in zip(points, points[1:] + points[:1]):
        if ya == yb:
            continue
        crosses = (ya > y) != (yb > y)
        at = xa + (y - ya) * (xb - xa) / (yb - ya)
        inside ^= crosses & (x < at)
    return inside


def untrusted_mask(description: dict, width: int, height: int) -> np.ndarray:
    """The pixels of all the description's untrusted regions (True = untrusted)."""
    mask = np.zeros((height, width), dtype=bool)
    for region in description["detector"].get("untrusted", []):
        mask |= region_mask(region, width, height)
    return mask


def mask_rectangles(mask: np.ndarray) -> list[tuple[int, int, int, int]]:
    """The True pixels of `mask` as rectangles (x0, y0, x1, y1), x1 and y1 exclusive,
    as dxtbx panels take them: one per run of pixels in a row, joined with the same
    run of the rows below."""
    rectangles, open_runs = [], {}
    for y in range(mask.shape[0] + 1):
        row = mask[y] if y < mask.shape[0] else np.zeros(mask.shape[1], dtype=bool)
        edges = np.flatnonzero(np.diff(np.concatenate(([0], row.astype(np.int8), [0]))))
        runs = set(zip(edges[::2].tolist(), edges[1::2].tolist()))
        for run in list(open_runs):
            if run not in runs:
                rectangles.append((run[0], open_runs.pop(run), run[1], y))
        for run in runs:
            open_runs.setdefault(run, y)
    return sorted(rectangles, key=lambda r: (r[1], r[0]))


def untrusted_rectangles(description: dict, width: int, height: int):
    """mask_rectangles(untrusted_mask(...)), computed once per set of regions and
    image size: every file of a run asks for the same."""
    regions = json.dumps(description["detector"].get("untrusted", []), sort_keys=True)
    return _rectangles_of(regions, width, height)


@functools.lru_cache(maxsize=16)
def _rectangles_of(regions: str, width: int, height: int):
    described = {"detector": {"untrusted": json.loads(regions)}}
    return tuple(mask_rectangles(untrusted_mask(described, width, height)))


def file_counts(description: dict, denoised: bool = False) -> tuple[int, int, float | None]:
    """(divisor, saturation in counts, exposure in seconds or None) of one file of the
    run. An output file sums `sum` raw frames widened with the run's -X; a denoised
    file holds one raw frame of the stack, which is always widened with divisor 3."""
    frames = description["frames"]
    exposure = description.get("exposure")
    if denoised:
        return STACK_DIVISOR, COUNTER_MAXIMUM, exposure
    return (frames["divisor"], description["detector"]["saturation"],
            None if exposure is None else exposure * frames["sum"])


def stale_counts(description: dict, values: np.ndarray, denoised: bool = False) -> str | None:
    """Why the pixel values `values` of one of the run's files (as stored) were not
    written as the description says: another -X than frames.divisor, or more
    read-outs summed than frames.sum (see counts.disagreement); None when they agree
    or the frame does not tell. The one check of every reader that has the frames: a
    description left from an earlier conversion of the same raw frames would divide
    every count by its own divisor."""
    divisor = file_counts(description, denoised)[0]
    return counts.disagreement(values, divisor, 1 if denoised else description["frames"]["sum"])


STALE_ADVICE = "the description is of another conversion: write it anew with vexlar-experiment"


def scale(description: dict) -> tuple[int, float]:
    """(divisor, saturation in pixel values) of the run's files: an ordinary pixel
    holds divisor x its counts, and a file sums `sum` raw frames of at most 11810
    counts each."""
    frames = description["frames"]
    return frames["divisor"], float(description["detector"]["saturation"]) * frames["divisor"]


# The binary section's MIME header stands within this many bytes of a CBF file's
# start, and a dimension of vexlar's has at most this many digits.
CBF_HEAD_BYTES = 65536
MAX_DIMENSION_DIGITS = 6


def cbf_dimensions(head: bytes) -> tuple[int, int]:
    """The fastest and second dimensions that the MIME header of a CBF file's binary
    section gives, from the file's first bytes `head`; 0 for one it does not give
    there, or gives with more than MAX_DIMENSION_DIGITS digits."""
    head = head[: max(0, head.find(b"\x0c\x1a\x04\xd5"))].decode("ascii", "ignore")
    sizes = {}
    for line in head.splitlines():
        key, _, value = line.partition(":")
        if key in ("X-Binary-Size-Fastest-Dimension", "X-Binary-Size-Second-Dimension"):
            digits = value.strip()
            ok = digits.isdigit() and len(digits) <= MAX_DIMENSION_DIGITS
            sizes[key] = int(digits) if ok else 0
    return (
        sizes.get("X-Binary-Size-Fastest-Dimension", 0),
        sizes.get("X-Binary-Size-Second-Dimension", 0),
    )


def check_files_beside(description: dict, path: str) -> None:
    """Raises DescriptionError when the first or last file of the run found beside
    the description file `path` is not the expansion of the description's read-out:
    the description is then of another run with the same root, and an XDS.INP from it
    would give XDS the wrong image size and chip cross. Absent files are passed over."""
    directory = os.path.dirname(path) or "."
    frames = description["frames"]
    missing = set(frames["missing"])
    names = [os.path.join(directory, file_name(frames["template"], n))
             for n in range(frames["first"], frames["last"] + 1) if n not in missing]
    present = [n for n in names if os.path.isfile(n)]
    for name in present[:1] + present[-1:]:
        try:
            with open(name, "rb") as f:
                size = cbf_dimensions(f.read(CBF_HEAD_BYTES))
        except OSError:
            continue
        reason = not_described(description, name, size)
        if reason is not None:
            raise DescriptionError(f"{path} does not describe {name}: {reason}")


# ---------------------------------------------------------------------------
# Finding the description of a CBF file

_cache: dict[str, dict | None] = {}
_warned = set()


def warn_once(key: str, message: str) -> None:
    """Logs `message` as a warning the first time `key` is seen in this process."""
    if key not in _warned:
        _warned.add(key)
        logger.warning(message)


def find_description(cbf_path: str, size: tuple[int, int] | None = None) -> dict | None:
    """The description standing beside `cbf_path` (see description_path), read once
    per file and process, when it describes that file of `size` pixels (see
    not_described); None when there is none, it cannot be used or it describes other
    files, with one logged warning saying so: that the geometry is a placeholder and
    how to write a description, why the one found was refused, or why it does not
    describe the file (a stale description of an earlier run with the same root)."""
    description = _description_at(cbf_path)
    if description is None or size is None:
        return description
    reason = not_described(description, cbf_path, size)
    if reason is None:
        return description
    warn_once("other:" + description_path(cbf_path),
              f"vexlar: the experiment description {description_path(cbf_path)} does not "
              f"describe {cbf_path}: {reason}; the geometry of the files it does not describe "
              "is a placeholder")
    return None


def _description_at(cbf_path: str) -> dict | None:
    path = description_path(cbf_path)
    if path is None:
        return None
    if path not in _cache:
        try:
            _cache[path] = load(path)
        except DescriptionError as error:
            _cache[path] = None
            if os.path.exists(path):
                warn_once(path, f"vexlar: ignoring the experiment description {error}; "
                                "the geometry is a placeholder")
            else:
                warn_once("absent", f"vexlar: no experiment description {path}: the distance, "
                                    "beam centre, axis and angles are placeholders. Write one "
                                    "with vexlar-experiment from the log of vexlar -v.")
    return _cache[path]
