// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The experiment description: one JSON file beside a run's CBF files that says what
// their fixed header cannot (docs/experiment.md, format version 1). Lengths in mm,
// angles in degrees, wavelengths in Angstrom, pixel coordinates in expanded pixels
// (pixel i spans i to i + 1), vectors in DIALS's laboratory frame (beam along -z,
// detector fast axis +x, slow axis -y).

// A region of the expanded image to be masked besides the chip cross.
struct UntrustedRegion {
  enum class Shape { rectangle, circle, polygon, pixel };
  Shape shape = Shape::pixel;
  // rectangle: x0, y0, x1, y1 (pixels x0 <= x < x1, y0 <= y < y1); circle: x, y, r
  // (pixels whose centres lie within r); pixel: i, j. Empty for a polygon.
  std::vector<double> numbers;
  // polygon: its corners (x, y), pixels whose centres lie inside.
  std::vector<std::array<double, 2>> corners;
};

struct ExperimentDescription {
  // frames: output numbers first..last of the CBF run, those it did not write, those
  // the user leaves out (read by no reader, as if missing), the raw frame range, -s
  // and -X of that run, the read-out size (fast, slow).
  std::string frameTemplate;
  uint32_t first = 0;
  uint32_t last = 0;
  std::vector<uint32_t> missing;
  std::vector<uint32_t> excluded;
  uint32_t rawFirst = 0;
  uint32_t rawLast = 0;
  uint32_t sum = 1;
  int32_t divisor = 3;
  std::array<int32_t, 2> readout{512, 512};
  // beam
  double wavelength = 0;
  std::optional<double> voltageKv;
  std::string probe = "electron";
  // detector
  double distance = 0;
  std::array<double, 2> beamCentre{};
  double pixelSize = 0.055;
  // Counts at which one output file of the described run saturates: a whole number,
  // at most (and by default) 11810 x sum.
  double saturation = 0;
  std::vector<UntrustedRegion> untrusted;
  // goniometer: the rotation axis, normalised to a unit vector (x / |x| for each
  // component, |x| = sqrt(x0 x0 + x1 x1 + x2 x2) in that order), the angle at the
  // start of raw frame rawFirst, degrees per raw frame.
  std::array<double, 3> axis{1, 0, 0};
  double start = 0;
  double oscillation = 0;
  // seconds per raw frame, when known
  std::optional<double> exposure;
};

// Reads the description in `fileName`, checked against the rules that the Python
// readers enforce too (description_rules.h, docs/experiment.md), its absent optional
// keys given their defaults. Throws BadDescription, after an "*** Error" line naming
// the file and the fault, for a file that cannot be read, is not a regular file, is
// too large or nested too deep, is not JSON (a key twice in one object included), or
// breaks a rule.
ExperimentDescription readExperiment(const std::string& fileName);
