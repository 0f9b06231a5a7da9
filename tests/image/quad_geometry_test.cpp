// SPDX-License-Identifier: BSD-3-Clause
#include "image/quad_geometry.h"

#include <gtest/gtest.h>

struct SizeCase {
  int32_t in;
  int32_t out;
};
constexpr SizeCase kSizes[] = {{512, 516}, {1024, 1032}, {700, 704}, {300, 304}, {256, 258},
                               {768, 774}, {255, 255},   {257, 261}, {100, 100}, {0, 0}};

TEST(ExpandedSize, WidensEveryLongLine) {
  for (auto [in, out] : kSizes) EXPECT_EQ(expandedSize(in), out) << "source " << in;
}

TEST(ExpandedSpan, LongLinesBecomeThree) {
  EXPECT_EQ(expandedSpan(254).start, 254);
  EXPECT_EQ(expandedSpan(255).start, 255);
  EXPECT_EQ(expandedSpan(255).count, 3);
  // 255 + 3 = 258.
  EXPECT_EQ(expandedSpan(256).start, 258);
  EXPECT_EQ(expandedSpan(257).start, 261);
  EXPECT_EQ(expandedSpan(257).count, 1);
  EXPECT_EQ(expandedSpan(511).start, 515);
  EXPECT_EQ(expandedSpan(767).start, 771);
}
