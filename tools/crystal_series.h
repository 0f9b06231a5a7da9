// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A rotation series of one known crystal, as a Timepix quad would record it in an
// electron microscope.
//
// The laboratory frame is DIALS's: the beam travels along -z, the detector plane is
// normal to it at `distanceMm`, its fast axis is +x and its slow axis -y, and pixel
// (0, 0) has its corner at the origin of the pixel coordinates, so that the centre of
// expanded pixel i is at i + 0.5. Frame n covers the rotation angles
// startDeg + (n - 1) * oscillationDeg up to startDeg + n * oscillationDeg, the crystal
// turning right-handedly about `axis`; at angle 0 its reciprocal basis is U * B (B as
// in cctbx: a along x, b in the x-y plane).
//
// A reflection shines where its reciprocal lattice point crosses the Ewald sphere.
// Its excitation falls off as a Gaussian in the distance from the sphere, of width
// mosaicityDeg times the point's distance from the origin, so that most spots last
// two to four frames; on the detector it is a Gaussian of about 1 px. Everything is
// computed on the true 55 um grid of the expanded image and then binned as the
// detector bins: each long read-out pixel collects the counts of its three (at the
// centre nine) 55 um pixels.
//
// Intensities obey the crystal's Laue group: equal within every orbit of it, Friedel
// mates included. A reflection's recorded counts are its true intensity times the
// factors that data reduction divides out: the Lorentz factor 1 / L of a rotation,
// with L = |s1 . (e x s0)| / (|s1| |s0|) for the rotation axis e, and the
// polarisation factor P = (1 + cos^2 2theta) / 2 of an unpolarised beam (near 1 for
// electrons). The true intensity is thus what an integration program reports after
// its Lorentz-polarisation correction.
struct CrystalSettings {
  uint64_t seed = 1;
  uint16_t width = 512;  // read-out size
  uint16_t height = 512;
  std::array<double, 6> cell{9.8, 14.6, 19.2, 90.0, 103.4, 90.0};  // A and degrees
  std::array<double, 3> orientationDeg{23.0, -41.0, 67.0};         // about x, then y, then z
  std::array<double, 3> axis{0.9396926, 0.3420201, 0.0};           // 20 degrees from +x
  double startDeg = 0.0;
  double oscillationDeg = 0.25;
  double mosaicityDeg = 0.1;
  double wavelength = 0.02508;  // A: electrons of 200 keV
  double distanceMm = 530.0;    // camera length: about 1 A at the nearest edge
  double beamX = 240.3;         // beam centre, expanded pixels (off the chip cross)
  double beamY = 272.8;
  double dMin = 0.6;      // A: beyond the corners
  bool beamStop = false;  // without one, the unscattered beam hits the detector
  // "-1", "2/m" (b unique), "mmm", "4/m", "4/mmm", "6/mmm", "m-3m"; empty: from the cell.
  std::string laueGroup;
  double intensityScale = 1.0;  // multiplies every true intensity (bright series saturate)
  // The seed of the true intensities, so that crystals of one structure (one
  // structure seed) differ in their noise (their seeds); unset: `seed`.
  std::optional<uint64_t> structureSeed;
  // The relative error of every recorded reflection: each (h, k, l) of this crystal
  // is recorded at its true intensity times max(0, 1 + recordedError * g), g drawn
  // from a standard normal distribution once per reflection and crystal (seed), a
  // stand-in for dynamical scattering that no frame-by-frame model removes.
  double recordedError = 0.0;
};

inline constexpr double kPixelMm = 0.055;

// One simulated frame: the counts on the expanded 55 um grid and the read-out made of
// them (long pixels summed, every value capped at the counter maximum).
struct CrystalFrame {
  int32_t expandedWidth = 0;
  int32_t expandedHeight = 0;
  std::vector<uint32_t> expandedCounts;  // row by row
  std::vector<uint16_t> readout;         // width x height, row by row
};

// The Laue groups the generator knows, by their names above.
bool isKnownLaueGroup(const std::string& name);

// The highest Laue group that the cell's metric allows in its conventional setting:
// "m-3m" for a = b = c and right angles, "4/mmm" for a = b and right angles, "6/mmm"
// for a = b, gamma = 120 and the others 90, "mmm" for right angles, "2/m" for alpha =
// gamma = 90 (b unique), "-1" otherwise. Equalities hold within 1e-6.
std::string laueGroupOfCell(const std::array<double, 6>& cell);

// The settings' Laue group: `laueGroup`, or the cell's when that is empty.
std::string laueGroupOf(const CrystalSettings& settings);

// The representative of the orbit of (h, k, l) under Laue group `laue` (a known
// name): its lexicographically greatest member.
std::array<int, 3> laueRepresentative(const std::string& laue, std::array<int, 3> hkl);

// The true intensity of reflection (h, k, l): Wilson-like, exponentially distributed
// per orbit (drawn from the structure seed), rising with 1/d and falling off beyond
// 1 A^-1 so that recorded spots (true intensity x Lorentz factor) stay within the
// counter's range; times `intensityScale`. The same for every member of an orbit.
double trueIntensity(const CrystalSettings& settings, std::array<int, 3> hkl);

// Frame `number` of the series; the same for the same settings and number.
CrystalFrame crystalFrame(const CrystalSettings& settings, uint32_t number);

// The truth of a series of frames first..last as a JSON object: cell, U, B and UB
// (row by row), beam centre in expanded pixels and in mm, distance, wavelength,
// axis, oscillation (start of frame `first`, width), the frame range, the Laue group,
// the recorded error when there is one, and "reflections": [h, k, l, true
// intensity] for every reflection to dMin.
std::string crystalTruthJson(const CrystalSettings& settings, uint32_t first, uint32_t last);
