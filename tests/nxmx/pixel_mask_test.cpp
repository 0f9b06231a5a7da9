// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx/pixel_mask.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// The expanded lines of the chip cross, for read-out sizes of the quad, one chip
// row, and a partial block.
struct CrossCase {
  int32_t expanded;
  std::set<int32_t> lines;
};
// Positions count from 0. At 258 the cross is cut off by the edge after 257, and at 1032 it
// repeats one quad further on: 255 + 516 = 771.
const CrossCase kCrosses[] = {
    {516, {255, 256, 257, 258, 259, 260}},
    {258, {255, 256, 257}},
    {100, {}},
    {1032, {255, 256, 257, 258, 259, 260, 771, 772, 773, 774, 775, 776}},
};

// What numbers holds depends on the shape: left, top, right, bottom for a rectangle, with right
// and bottom excluded; centre and radius for a circle; x and y for a pixel. A polygon uses corners
// instead.
UntrustedRegion region(UntrustedRegion::Shape shape, std::vector<double> numbers,
                       std::vector<std::array<double, 2>> corners = {}) {
  return {shape, std::move(numbers), std::move(corners)};
}

// Each region on a 12 x 12 image, away from any cross, and the pixels it covers.
struct RegionCase {
  const char* name;
  UntrustedRegion region;
  // Pairs are x, then y.
  std::set<std::pair<int32_t, int32_t>> pixels;
};

}  // namespace

TEST(PixelMask, MarksTheWidenedChipCrossAndNothingElse) {
  for (const auto& [size, lines] : kCrosses) {
    const std::vector<uint32_t> mask = pixelMask(size, size, {});
    for (int32_t y = 0; y < size; ++y)
      for (int32_t x = 0; x < size; ++x) {
        // The image is square, so one set of lines serves both columns and rows.
        const bool cross = lines.count(x) > 0 || lines.count(y) > 0;
        // The mask is stored row by row, and the first wrong pixel ends the test instead of
        // reporting thousands.
        ASSERT_EQ(mask[static_cast<std::size_t>(y) * size + x], cross ? kMaskChipCross : 0u)
            << size << ": " << x << ", " << y;
      }
  }
}

// 516 wide and 100 high: the columns carry a cross but no row reaches one. Swapping width and
// height would move these pixels.
TEST(PixelMask, CrossOfANonSquareImage) {
  const std::vector<uint32_t> mask = pixelMask(516, 100, {});
  EXPECT_EQ(mask[50 * 516 + 255], kMaskChipCross);
  EXPECT_EQ(mask[50 * 516 + 254], 0u);
  EXPECT_EQ(mask[99 * 516 + 261], 0u);
}

TEST(PixelMask, MarksEachUntrustedShapeAsDefined) {
  using Shape = UntrustedRegion::Shape;
  // A pixel is covered when its centre is. In the polygon, (2, 0) has its centre at (2.5, 0.5),
  // whose sum 3.0 is below 3.2, while (2, 1) gives 4.0 and stays out. The pixel at x = 12 must be
  // dropped: unchecked, it would land at index 3 x 12 + 12 = 48, which is (0, 4).
  const RegionCase cases[] = {
      {"rectangle", region(Shape::rectangle, {2, 1, 4, 3}), {{2, 1}, {3, 1}, {2, 2}, {3, 2}}},
      {"rectangle past the edge", region(Shape::rectangle, {10, 11, 20, 20}), {{10, 11}, {11, 11}}},
      // Centres within 1 of (5, 5): the four pixels around it.
      {"circle", region(Shape::circle, {5, 5, 1}), {{4, 4}, {5, 4}, {4, 5}, {5, 5}}},
      // Centres within 1.2 of (5.5, 5.5): that pixel and its four neighbours.
      {"circle on a centre",
       region(Shape::circle, {5.5, 5.5, 1.2}),
       {{5, 5}, {4, 5}, {6, 5}, {5, 4}, {5, 6}}},
      {"polygon",
       region(Shape::polygon, {}, {{0, 0}, {3.2, 0}, {0, 3.2}}),
       {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {0, 2}}},
      {"pixel", region(Shape::pixel, {7, 9}), {{7, 9}}},
      {"pixel outside", region(Shape::pixel, {12, 3}), {}},
  };
  for (const RegionCase& c : cases) {
    const std::vector<uint32_t> mask = pixelMask(12, 12, {c.region});
    for (int32_t y = 0; y < 12; ++y)
      for (int32_t x = 0; x < 12; ++x)
        EXPECT_EQ(mask[static_cast<std::size_t>(y) * 12 + x],
                  c.pixels.count({x, y}) > 0 ? kMaskUntrusted : 0u)
            << c.name << ": " << x << ", " << y;
  }
}

// Column 256 lies on the cross, so the region must add its bit to the one there, not replace it.
TEST(PixelMask, RegionsOnTheCrossKeepBothBits) {
  const std::vector<uint32_t> mask =
      pixelMask(516, 516, {region(UntrustedRegion::Shape::pixel, {256, 10})});
  EXPECT_EQ(mask[10 * 516 + 256], kMaskChipCross | kMaskUntrusted);
}
