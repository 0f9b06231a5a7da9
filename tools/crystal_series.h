// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <array>
#include <cstdint>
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

// Frame `number` of the series; the same for the same settings and number.
CrystalFrame crystalFrame(const CrystalSettings& settings, uint32_t number);

// The truth of a series of frames first..last as a JSON object: cell, U, B and UB
// (row by row), beam centre in expanded pixels and in mm, distance, wavelength,
// axis, oscillation (start of frame `first`, width) and the frame range.
std::string crystalTruthJson(const CrystalSettings& settings, uint32_t first, uint32_t last);
