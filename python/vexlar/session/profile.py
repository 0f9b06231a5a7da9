# SPDX-License-Identifier: BSD-3-Clause
"""The instrument profile: what stays the same for every run of a session (the beam,
the camera-length calibration, the rotation axis and speed, the sum and divisor of
the conversion, the masks), described once in a JSON file; and a run's own
`vexlar-run.json`, which gives only what varies (its start angle, its nominal camera
length, an oscillation where it varies, a beam centre where it is known).

Both files are read as an experiment description is read (rules.read_file and
rules.parse: no FIFO waited on, size and nesting bounded, each key once, finite
numbers) and checked by the description's own checker against profile_rules.json,
so that a value breaks the same rule with the same words in either file. Every
refusal names the file, the key and the reason. A key the rules do not list is
refused too: a misspelt "camera_lenght" would otherwise leave the run at the
profile's distance without a word.

resolve() turns a profile and a run file into the values one run is described with,
in the terms of experiment.build (which makes the axis a unit vector).
"""

from __future__ import annotations

import copy
import hashlib
import json
import os

from vexlar.description import experiment, rules
from vexlar.description.rules import DescriptionError

FORMAT = "vexlar-profile"
VERSION = 1
RUN_FILE = "vexlar-run.json"

_HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(_HERE, "profile_rules.json"), encoding="utf-8") as _f:
    RULES = json.load(_f)


class ProfileError(ValueError):
    """A profile or run file that cannot be read or breaks a rule; the message is
    "FILE: KEY: reason" (or "FILE: reason" for a file that is no JSON object)."""


def _sections(keys: list[dict]) -> dict[str, set[str]]:
    """The keys each object may hold: "" for the top level, else the section's name."""
    allowed: dict[str, set[str]] = {"": set()}
    for rule in keys:
        section, _, leaf = rule["key"].rpartition(".")
        allowed.setdefault(section, set()).add(leaf)
    return allowed


def _unknown_keys(value: dict, keys: list[dict]) -> None:
    """Raises DescriptionError for the first key of `value` (or of its sections) that
    `keys` does not list."""
    allowed = _sections(keys)
    for section, names in allowed.items():
        held = value if section == "" else value.get(section)
        if not isinstance(held, dict):
            continue
        for name in held:
            if name not in names:
                where = name if section == "" else f"{section}.{name}"
                raise DescriptionError(f"{where}: unknown key; the keys here are "
                                       + ", ".join(sorted(names)))


def _camera_lengths(table) -> list[dict]:
    """The calibration table (nominal camera length -> distance in mm), each entry
    checked by the rules of camera_length, the nominal values each once."""
    name = "detector.camera_lengths"
    if not isinstance(table, list):
        raise DescriptionError(f"{name}: expected a list of {{\"nominal\": N, \"distance\": MM}}")
    seen = set()
    for index, entry in enumerate(table):
        where = f"{name}[{index}]"
        if not isinstance(entry, dict):
            raise DescriptionError(f"{where}: expected an object {{\"nominal\": N, \"distance\": MM}}")
        try:
            _unknown_keys(entry, RULES["camera_length"])
            rules.check_keys(entry, RULES["camera_length"])
        except DescriptionError as error:
            raise DescriptionError(f"{where}.{error}") from None
        if entry["nominal"] in seen:
            raise DescriptionError(f"{where}.nominal: {entry['nominal']:g} is in the table twice")
        seen.add(entry["nominal"])
    return table


def _either(profile: dict) -> None:
    """Raises DescriptionError unless exactly one of each group of `either` is given
    (an alternative is given by its first key, which needs the others: the frame
    time alone is the exposure, with the stage speed it makes the oscillation)."""
    def given(key):
        section, _, leaf = key.rpartition(".")
        return leaf in profile.get(section, {})

    for group in RULES["either"]:
        present = [keys for keys in group if given(keys[0])]
        names = [" with ".join(keys) for keys in group]
        if len(present) != 1:
            say = "missing" if not present else "both given"
            raise DescriptionError(f"{group[0][0]}: {say}; give exactly one of "
                                   + " or ".join(names))
        for key in present[0]:
            if not given(key):
                raise DescriptionError(f"{key}: missing; {present[0][0]} needs "
                                       + " and ".join(present[0][1:]))


def check(profile) -> dict:
    """A copy of the parsed `profile` with its defaults filled in, if it passes the
    rules of profile_rules.json; else DescriptionError naming the key. A profile
    must give a distance or a camera-length table (or both)."""
    if not isinstance(profile, dict):
        raise DescriptionError("expected a JSON object")
    profile = copy.deepcopy(profile)
    keys = RULES["profile"]
    _unknown_keys(profile, keys)
    for rule in keys:
        if rule["type"] == "table":
            section, _, leaf = rule["key"].rpartition(".")
            profile[section].setdefault(leaf, [])
            _camera_lengths(profile[section][leaf])
        else:
            rules.check_keys(profile, [rule])
    _either(profile)
    detector = profile["detector"]
    if "distance" not in detector and not detector["camera_lengths"]:
        raise DescriptionError("detector.distance: missing; give a distance or "
                               "detector.camera_lengths")
    return profile


def check_run_file(values) -> dict:
    """A copy of a parsed vexlar-run.json if it passes the rules of `run`; else
    DescriptionError naming the key."""
    if not isinstance(values, dict):
        raise DescriptionError("expected a JSON object")
    values = copy.deepcopy(values)
    _unknown_keys(values, RULES["run"])
    return rules.check_keys(values, RULES["run"])


def _read(path: str, checker) -> dict:
    try:
        return checker(rules.parse(rules.read_file(path)))
    except DescriptionError as error:
        raise ProfileError(f"{path}: {error}") from None


def load(path: str) -> dict:
    """The checked profile in the file `path`. Raises ProfileError "PATH: KEY: reason"."""
    return _read(path, check)


def load_run_file(folder: str) -> tuple[dict, str | None]:
    """The checked values of FOLDER/vexlar-run.json and its path; ({}, None) when the
    run has none. Raises ProfileError "PATH: KEY: reason"."""
    path = os.path.join(folder, RUN_FILE)
    if not os.path.lexists(path):
        return {}, None
    return _read(path, check_run_file), path


def dumps(profile: dict) -> str:
    """`profile` as JSON text laid out as a description is (experiment.dumps)."""
    return experiment.dumps(profile)


def resolve(profile: dict, run_values: dict, run_path: str = RUN_FILE) -> dict:
    """The values one run is described with, from the checked `profile` and the
    checked values of its run file (`run_path` names it in refusals):
    wavelength and voltage_kv (None when a wavelength is given), distance (the
    calibration table's for the run's camera_length, else the profile's), axis (a
    vector), oscillation per raw frame (the run's, else the profile's, else
    stage speed x frame time), start, sum, divisor, untrusted, beam_centre (the
    run's, else the profile's, else None: to be found from the frames), exposure
    (the frame time or None), camera_length (the nominal value or None) and
    expected_frames (or None). Raises ProfileError for a camera length the table
    does not hold or a run that has no distance."""
    beam, detector, gonio = profile["beam"], profile["detector"], profile["goniometer"]
    voltage = beam.get("voltage_kv")
    wavelength = beam["wavelength"] if "wavelength" in beam else \
        experiment.electron_wavelength(voltage)
    nominal = run_values.get("camera_length")
    table = {entry["nominal"]: entry["distance"] for entry in detector["camera_lengths"]}
    if nominal is not None:
        if nominal not in table:
            known = ", ".join(f"{v:g}" for v in sorted(table)) or "none"
            raise ProfileError(f"{run_path}: camera_length: {nominal:g} is not in the profile's "
                               f"detector.camera_lengths (nominal values: {known})")
        distance = table[nominal]
    elif "distance" in detector:
        distance = detector["distance"]
    else:
        raise ProfileError(f"{run_path}: camera_length: missing; the profile has a "
                           "camera-length table and no detector.distance")
    if "axis" in gonio:
        axis = [float(v) for v in gonio["axis"]]
    else:
        axis = experiment.axis_from_angle(gonio["axis_angle"])
    oscillation = run_values.get("oscillation")
    if oscillation is None:
        oscillation = gonio["oscillation"] if "oscillation" in gonio else \
            gonio["stage_speed"] * gonio["frame_time"]
    if not -180 <= oscillation <= 180 or oscillation == 0:
        raise ProfileError(f"{run_path}: oscillation: stage_speed x frame_time is "
                           f"{oscillation:g} deg a frame, expected a number in -180..180, not 0")
    start = run_values.get("start")
    centre = run_values.get("beam_centre", detector.get("beam_centre"))
    return {
        "wavelength": wavelength,
        "voltage_kv": voltage,
        "distance": distance,
        "axis": axis,
        "oscillation": oscillation,
        "start": gonio["start"] if start is None else start,
        "sum": profile["frames"]["sum"],
        "divisor": profile["frames"]["divisor"],
        "untrusted": detector["untrusted"],
        "beam_centre": None if centre is None else list(centre),
        "exposure": gonio.get("frame_time"),
        "camera_length": nominal,
        "expected_frames": run_values.get("frames"),
    }


def fingerprint(values: dict) -> str:
    """A short hash of resolved values (or any JSON value): equal values, equal hash,
    whatever the layout of the files they came from."""
    text = json.dumps(values, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]
