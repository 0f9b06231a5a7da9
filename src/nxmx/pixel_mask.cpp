// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx/pixel_mask.h"

#include <algorithm>
#include <cmath>

#include "image/quad_geometry.h"

namespace {

// True when (x, y) lies inside the polygon (even-odd rule: a ray towards +x crosses
// its edges an odd number of times). Each edge runs from corner j to the next, i, and
// is crossed at the Python reader's x, in its arithmetic, so that both readers mask
// the same pixels also where a centre lies on an edge.
bool inside(const std::vector<std::array<double, 2>>& corners, double x, double y) {
  bool in = false;
  for (std::size_t i = 0, j = corners.size() - 1; i < corners.size(); j = i++) {
    const auto [xi, yi] = corners[i];
    const auto [xj, yj] = corners[j];
    if ((yj > y) != (yi > y) && x < xj + (y - yj) * (xi - xj) / (yi - yj)) in = !in;
  }
  return in;
}

}  // namespace

std::vector<uint32_t> pixelMask(int32_t width, int32_t height,
                                const std::vector<UntrustedRegion>& untrusted) {
  std::vector<uint32_t> mask(static_cast<std::size_t>(width) * height, 0);
  const auto mark = [&](int32_t x, int32_t y, uint32_t bit) {
    if (x >= 0 && x < width && y >= 0 && y < height)
      mask[static_cast<std::size_t>(y) * width + x] |= bit;
  };
  for (int32_t line = 0; expandedSize(line) < std::max(width, height); ++line) {
    if (!isLongLine(line)) continue;
    const ExpandedSpan span = expandedSpan(line);
    for (int32_t e = span.start; e < span.start + span.count; ++e) {
      for (int32_t y = 0; e < width && y < height; ++y) mark(e, y, kMaskChipCross);
      for (int32_t x = 0; e < height && x < width; ++x) mark(x, e, kMaskChipCross);
    }
  }

  using Shape = UntrustedRegion::Shape;
  for (const UntrustedRegion& region : untrusted) {
    const std::vector<double>& n = region.numbers;
    // Every pixel whose centre (x + 0.5, y + 0.5) passes `covers`.
    const auto markWhere = [&](const auto& covers) {
      for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
          if (covers(x, y, x + 0.5, y + 0.5)) mark(x, y, kMaskUntrusted);
    };
    switch (region.shape) {
      case Shape::rectangle:
        markWhere([&](int32_t x, int32_t y, double, double) {
          return n[0] <= x && x < n[2] && n[1] <= y && y < n[3];
        });
        break;
      case Shape::circle:
        // Squares, not hypot: a centre exactly on the circle (r = 5 at (3, 4) from
        // its centre, r = 5 x sqrt(2) at (5, 5)) is in or out by the same rounding
        // in both readers.
        markWhere([&](int32_t, int32_t, double cx, double cy) {
          const double dx = cx - n[0];
          const double dy = cy - n[1];
          return dx * dx + dy * dy <= n[2] * n[2];
        });
        break;
      case Shape::polygon:
        markWhere(
            [&](int32_t, int32_t, double cx, double cy) { return inside(region.corners, cx, cy); });
        break;
      case Shape::pixel: {
        // Pixel i spans i to i + 1; a number outside the image (or not one) marks none.
        const double x = std::floor(n[0]);
        const double y = std::floor(n[1]);
        if (x >= 0 && x < width && y >= 0 && y < height)
          mark(static_cast<int32_t>(x), static_cast<int32_t>(y), kMaskUntrusted);
        break;
      }
    }
  }
  return mask;
}
