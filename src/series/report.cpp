// SPDX-License-Identifier: BSD-3-Clause
// The end-of-run report of a verbose series: two lines for XDS.INP and the list of
// frame numbers that failed to convert.

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "series/frame_series.h"

namespace {

// The pixel pitch is 55 um. A position is first taken relative to the read-out
// centre; the correction of its 256-pixel block accounts for the long pixels
// between it and the centre, so that the offset counts true pixel widths.
constexpr float kPixelPitchMm = 0.055f;
constexpr float kColumnExtraMm = 9.8125f;
constexpr float kRowExtraMm = 2.575f;

bool blockCorrection(int q, int16_t& correction) {
  switch (q) {
    case -2:
      correction = -6;
      return true;
    case -1:
      correction = -2;
      return true;
    case 0:
      correction = 4;
      return true;
    case 1:
      correction = 10;
      return true;
    default:
      return false;
  }
}

}  // namespace

std::pair<float, float> FrameSeries::beamOffset(uint16_t x, uint16_t y) const {
  int16_t correction = 0;

  const auto dx = static_cast<int16_t>(x - width / 2);
  const int qx = dx / 256;
  if (!blockCorrection(qx, correction)) {
    std::cout << "*** Error: Unknown Detector dimensions with detx = " << dx << ",width = " << width
              << " and offset = " << qx << ".\n";
    throw std::runtime_error("Offset Calculation: unknown dorgx");
  }
  const auto ax = static_cast<int16_t>(dx + correction);
  float cx = static_cast<float>(ax) * kPixelPitchMm;
  if (ax > 512) cx += kColumnExtraMm;

  const auto dy = static_cast<int16_t>(y - height / 2);
  const int qy = dy / 256;
  if (!blockCorrection(qy, correction)) {
    std::cout << "*** Error: Unknown Detector dimensions.\n";
    throw std::runtime_error("Offset Calculation: unknown dorgy");
  }
  const auto ay = static_cast<int16_t>(dy + correction);
  float cy = static_cast<float>(ay) * kPixelPitchMm;
  if (ay > 512) cy += kRowExtraMm;
  return {cx, cy};
}

void FrameSeries::report(std::vector<uint16_t>& maxX, std::vector<uint16_t>& maxY,
                         const std::vector<bool>& converted, uint16_t sum) const {
  // The beam position is the median of the frames' brightest pixels, column and
  // row each on its own; with no frame read there is none.
  if (!maxX.empty()) {
    std::sort(maxX.begin(), maxX.end());
    std::sort(maxY.begin(), maxY.end());
    const uint16_t x = maxX[maxX.size() / 2];
    const uint16_t y = maxY[maxY.size() / 2];
    const auto [cx, cy] = beamOffset(x, y);
    std::cout << "INCIDENT_BEAM_DIRECTION=" << static_cast<double>(cx) << " "
              << static_cast<double>(cy) << " FS ! " << x << " " << y << "\n";
  }
  std::cout << "DATA_RANGE= " << first << " " << first + (last - first) / sum << "\n";
  reportMissing(converted);
}

void FrameSeries::reportMissing(const std::vector<bool>& converted) const {
  uint32_t firstFailed = first;
  while (firstFailed < last && converted[firstFailed]) ++firstFailed;
  if (firstFailed >= last) return;

  std::cout << "Missing or ill-converted file numbers: \n" << firstFailed << " ";
  bool open = false;
  for (uint32_t j = first; j < last; ++j) {
    if (converted[j] && open) {
      std::cout << j - 1 << "\n";
      open = false;
    } else if (!converted[j] && !open) {
      std::cout << j << "-";
      open = true;
    }
  }
  if (!converted[last]) {
    std::cout << last;
  } else if (open) {
    std::cout << last - 1;
  }
  std::cout << "\n" << std::flush;
}
