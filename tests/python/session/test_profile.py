# SPDX-License-Identifier: BSD-3-Clause
"""The instrument profile and a run's vexlar-run.json: every refusal names the file,
the key and the reason, in the description's words where a rule is the
description's; the values a run gets from both; and the one profile read alike by
its three readers: `vexlar-session profile` writes it from vexlar-experiment's
options, `vexlar-session run` resolves it for each run, and `vexlar-experiment
--profile` describes one run from it, giving the description the options give.

Run by CTest with PYTHONPATH holding the package and VEXLAR the built converter.
"""

from __future__ import annotations

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

from vexlar.description import experiment
from vexlar.session import profile

GOOD = {
    "format": "vexlar-profile", "version": 1,
    "beam": {"voltage_kv": 200},
    "detector": {"distance": 530.0,
                 "camera_lengths": [{"nominal": 1200, "distance": 530.0},
                                    {"nominal": 1500, "distance": 662.5}],
                 "untrusted": [{"circle": [240.5, 272.5, 12]}]},
    "goniometer": {"axis_angle": 20.0, "oscillation": 1.0},
    "frames": {"sum": 1, "divisor": 3},
}


def changed(path: str, value):
    """GOOD with the key `path` ("a.b") set to `value` (removed for ...)."""
    made = copy.deepcopy(GOOD)
    section, _, leaf = path.rpartition(".")
    where = made[section] if section else made
    if value is ...:
        del where[leaf]
    else:
        where[leaf] = value
    return made


# (key changed, its value (... = removed), the words after "FILE: ").
PROFILE_REFUSALS = [
    ("format", "vexlar-experiment", 'format: expected "vexlar-profile"'),
    ("version", 2, "version: expected 1"),
    ("beam", ..., "beam: missing"),
    ("beam.voltage_kv", -200, "beam.voltage_kv: expected a number above 0 and at most 10000"),
    ("beam.wavelength", 0.025, "beam.voltage_kv: both given; give exactly one of "
                               "beam.voltage_kv or beam.wavelength"),
    ("beam.voltage_kv", ..., "beam.voltage_kv: missing; give exactly one of beam.voltage_kv or "
                             "beam.wavelength"),
    ("beam.voltge_kv", 200, "beam.voltge_kv: unknown key; the keys here are voltage_kv, "
                            "wavelength"),
    ("colour", "blue", "colour: unknown key"),
    ("detector.distance", "530", "detector.distance: expected a number above 0 and at most 100000"),
    ("detector.camera_lengths", [{"nominal": 1200}],
     "detector.camera_lengths[0].distance: missing"),
    ("detector.camera_lengths", [{"nominal": 1200, "distance": 530},
                                 {"nominal": 1200, "distance": 531}],
     "detector.camera_lengths[1].nominal: 1200 is in the table twice"),
    ("detector.camera_lengths", [{"nominal": 1200, "distance": 530, "unit": "mm"}],
     "detector.camera_lengths[0].unit: unknown key"),
    ("detector.camera_lengths", {"1200": 530}, "detector.camera_lengths: expected a list"),
    ("detector.untrusted", [{"circle": [240, 272, 0]}],
     "detector.untrusted[0].circle: expected a radius above 0"),
    ("detector.beam_centre", [240.5], "detector.beam_centre: expected 2 numbers"),
    ("goniometer.axis", [0, 0, 0], "goniometer.axis: expected a vector of length at least 0.000001"),
    ("goniometer.axis_angle", ..., "goniometer.axis: missing; give exactly one of goniometer.axis "
                                   "or goniometer.axis_angle"),
    ("goniometer.oscillation", 0, "goniometer.oscillation: expected a number that is not 0: a "
                                  "rotation series turns"),
    ("goniometer.oscillation", ..., "goniometer.oscillation: missing; give exactly one of "
                                    "goniometer.oscillation or goniometer.stage_speed with "
                                    "goniometer.frame_time"),
    ("goniometer.stage_speed", 2.0, "goniometer.oscillation: both given"),
    ("frames.divisor", 256, "frames.divisor: expected a divisor whose low 8 bits are not all 0"),
    ("frames.sum", 1.5, "frames.sum: expected a whole number in 1..65535"),
]

# (vexlar-run.json's text, the words after "FILE: ").
RUN_FILE_REFUSALS = [
    ('{"start": "ten"}', "start: expected a number in -3600..3600"),
    ('{"oscillation": 0}', "oscillation: expected a number that is not 0"),
    ('{"camera_length": -1}', "camera_length: expected a number above 0"),
    ('{"beam_centre": [1, 2, 3]}', "beam_centre: expected 2 numbers"),
    ('{"frames": 0}', "frames: expected a whole number in 1..65535"),
    ('{"strat": 10}', "strat: unknown key; the keys here are beam_centre, camera_length, frames, "
                      "oscillation, start"),
    ('{"start": 1, "start": 2}', 'holds the key "start" twice in one object'),
    ('[1, 2]', "expected a JSON object"),
    ('{"start": NaN}', "is not JSON"),
]


def write(folder: str, name: str, text: str) -> str:
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


class Rules(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vexlar-profile-")
        self.addCleanup(self.scratch.cleanup)

    def test_the_good_profile_passes_with_its_defaults(self):
        path = write(self.scratch.name, "instrument.json", json.dumps(GOOD))
        held = profile.load(path)
        self.assertEqual(held["goniometer"]["start"], 0.0)
        self.assertEqual(held["frames"], {"sum": 1, "divisor": 3})

    def test_a_profile_breaking_a_rule_is_refused_with_file_key_and_reason(self):
        for key, value, words in PROFILE_REFUSALS:
            with self.subTest(key=key, value=value):
                path = write(self.scratch.name, "instrument.json",
                             json.dumps(changed(key, value)))
                with self.assertRaises(profile.ProfileError) as caught:
                    profile.load(path)
                self.assertTrue(str(caught.exception).startswith(f"{path}: {words}"),
                                str(caught.exception))

    def test_a_run_file_breaking_a_rule_is_refused_with_file_key_and_reason(self):
        for text, words in RUN_FILE_REFUSALS:
            with self.subTest(text=text):
                path = write(self.scratch.name, profile.RUN_FILE, text)
                with self.assertRaises(profile.ProfileError) as caught:
                    profile.load_run_file(self.scratch.name)
                self.assertTrue(str(caught.exception).startswith(f"{path}: {words}"),
                                str(caught.exception))

    def test_a_profile_that_is_no_regular_file_is_refused_unread(self):
        fifo = os.path.join(self.scratch.name, "fifo.json")
        os.mkfifo(fifo)
        with self.assertRaises(profile.ProfileError) as caught:
            profile.load(fifo)
        self.assertEqual(str(caught.exception), f"{fifo}: is not a regular file")


# (profile changes, run file, what resolve gives: key -> value)
RESOLVED = [
    ({}, {}, {"distance": 530.0, "start": 0.0, "oscillation": 1.0, "beam_centre": None,
              "wavelength": experiment.electron_wavelength(200)}),
    ({}, {"camera_length": 1500, "start": -20.5}, {"distance": 662.5, "start": -20.5}),
    ({}, {"oscillation": -0.5, "beam_centre": [241, 270]},
     {"oscillation": -0.5, "beam_centre": [241, 270]}),
    ({"detector.beam_centre": [239.5, 271.5]}, {}, {"beam_centre": [239.5, 271.5]}),
    ({"goniometer.oscillation": ..., "goniometer.stage_speed": 2.0,
      "goniometer.frame_time": 0.25}, {}, {"oscillation": 0.5, "exposure": 0.25}),
    ({"beam.voltage_kv": ..., "beam.wavelength": 0.0197}, {},
     {"wavelength": 0.0197, "voltage_kv": None}),
    ({"goniometer.axis_angle": ..., "goniometer.axis": [0, 2, 0]}, {}, {"axis": [0.0, 2.0, 0.0]}),
]


class Resolve(unittest.TestCase):
    def test_a_run_gets_the_profile_and_its_own_values(self):
        for changes, run_values, wanted in RESOLVED:
            with self.subTest(changes=changes, run=run_values):
                made = copy.deepcopy(GOOD)
                for key, value in changes.items():
                    _set(made, key, value)
                values = profile.resolve(profile.check(made), profile.check_run_file(run_values))
                for key, value in wanted.items():
                    self.assertEqual(values[key], value, key)

    def test_a_camera_length_not_in_the_table_is_refused(self):
        with self.assertRaises(profile.ProfileError) as caught:
            profile.resolve(profile.check(GOOD), {"camera_length": 1300}, "x/vexlar-run.json")
        self.assertEqual(str(caught.exception),
                         "x/vexlar-run.json: camera_length: 1300 is not in the profile's "
                         "detector.camera_lengths (nominal values: 1200, 1500)")

    def test_a_table_alone_needs_the_runs_camera_length(self):
        held = profile.check(changed("detector.distance", ...))
        with self.assertRaises(profile.ProfileError) as caught:
            profile.resolve(held, {}, "x/vexlar-run.json")
        self.assertIn("camera_length: missing", str(caught.exception))


def _set(made, key, value):
    section, _, leaf = key.rpartition(".")
    if value is ...:
        del made[section][leaf]
    else:
        made[section][leaf] = value
    return made


def tool(module, *args, cwd):
    return subprocess.run([sys.executable, "-m", module, *args], cwd=cwd, capture_output=True,
                          text=True)


class OneProfileThreeReaders(unittest.TestCase):
    """The profile written from vexlar-experiment's options describes a run as those
    options do, through vexlar-experiment --profile and through the session."""

    OPTIONS = ["--voltage", "300", "--distance", "612.5", "--axis-angle", "-30",
               "--oscillation", "-0.5", "--start", "12", "--divisor", "5", "--exposure", "0.2",
               "--untrusted", "circle:240.5,272.5,10", "--untrusted", "rectangle:0,0,20,516"]

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vexlar-profile-readers-")
        d = cls.dir = cls.scratch.name
        subprocess.run([os.environ["VEXLAR_MAKE_SERIES"], "--quiet", "raw", "1", "4"], cwd=d,
                       check=True, capture_output=True)
        os.makedirs(os.path.join(d, "cbf"))
        with open(os.path.join(d, "vexlar.log"), "wb") as log:
            subprocess.run([os.environ["VEXLAR"], "-v", "-X", "5", "-d", "raw", "-c", "1:4",
                            "-o", "cbf/xtal"], cwd=d, stdout=log, check=True)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_the_profile_describes_the_run_as_the_options_do(self):
        made = tool("vexlar.session.command", "profile", *self.OPTIONS, "-o", "instrument.json",
                    cwd=self.dir)
        self.assertEqual(made.returncode, 0, made.stderr)
        by_options = tool("vexlar.description.command", "vexlar.log", *self.OPTIONS,
                          "--beam-centre", "240.5,272.5", "-o", "-", cwd=self.dir)
        by_profile = tool("vexlar.description.command", "vexlar.log", "--profile",
                          "instrument.json", "--beam-centre", "240.5,272.5", "-o", "-",
                          cwd=self.dir)
        self.assertEqual(by_options.returncode, 0, by_options.stderr)
        self.assertEqual(by_profile.returncode, 0, by_profile.stderr)
        self.assertEqual(json.loads(by_profile.stdout), json.loads(by_options.stdout))
        # The session's reading: the same values as the description holds.
        values = profile.resolve(profile.load(os.path.join(self.dir, "instrument.json")), {})
        described = json.loads(by_options.stdout)
        self.assertAlmostEqual(values["wavelength"], described["beam"]["wavelength"], places=12)
        self.assertEqual(values["untrusted"], described["detector"]["untrusted"])
        self.assertEqual((values["oscillation"], values["start"], values["divisor"]),
                         (described["goniometer"]["oscillation"],
                          described["goniometer"]["start"], described["frames"]["divisor"]))
        self.assertEqual(experiment.axis_from_angle(-30), values["axis"])

    def test_a_value_given_beside_the_profile_wins(self):
        tool("vexlar.session.command", "profile", *self.OPTIONS, "-o", "instrument.json",
             cwd=self.dir)
        done = tool("vexlar.description.command", "vexlar.log", "--profile", "instrument.json",
                    "--distance", "700", "--beam-centre", "240.5,272.5", "-o", "-", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout)["detector"]["distance"], 700.0)

    def test_the_same_value_is_refused_alike_by_both_commands(self):
        for option, value in (("--oscillation", "0"), ("--divisor", "1.5"), ("--voltage", "nan")):
            with self.subTest(option=option):
                options = list(self.OPTIONS)
                at = options.index(option)
                options[at + 1] = value
                session = tool("vexlar.session.command", "profile", *options, "-o", "p.json",
                               cwd=self.dir)
                single = tool("vexlar.description.command", "vexlar.log", *options, "-o", "-",
                              cwd=self.dir)
                self.assertIn(single.returncode, (1, 2), single.stderr)
                self.assertEqual(session.returncode, single.returncode, session.stderr)
                # The last line, after the program's name: the same words.
                said = [done.stderr.splitlines()[-1].split(": ", 1)[1] for done in (session, single)]
                self.assertEqual(said[0], said[1])

    def test_a_broken_profile_is_refused_by_vexlar_experiment_with_file_and_key(self):
        path = write(self.dir, "broken.json", json.dumps(changed("goniometer.oscillation", 0)))
        done = tool("vexlar.description.command", "vexlar.log", "--profile", path, "-o", "-",
                    cwd=self.dir)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, f"vexlar-experiment: {path}: goniometer.oscillation: "
                         "expected a number that is not 0: a rotation series turns\n")


if __name__ == "__main__":
    unittest.main()
