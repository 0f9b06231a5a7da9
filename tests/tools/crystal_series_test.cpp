// SPDX-License-Identifier: BSD-3-Clause
#include "crystal_series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "image/image.h"
#include "sample_series.h"

// The generator bins its 55 um grid as the detector does, and vexlar's expansion
// undoes that binning: an ordinary pixel comes out as 3 x its counts, each pixel of a
// long line as the sum over the whole long pixel.
TEST(CrystalSeries, VexlarExpansionRestoresTheSimulatedCounts) {
  const CrystalSettings settings;
  const CrystalFrame frame = crystalFrame(settings, 40);
  ASSERT_EQ(frame.expandedWidth, 516);
  ASSERT_EQ(frame.expandedHeight, 516);
  const Image<int32_t> image(frame.readout, 512, 512, 3);
  ASSERT_EQ(image.width, 516);

  auto counts = [&](int32_t x, int32_t y) {
    return static_cast<int64_t>(frame.expandedCounts[static_cast<std::size_t>(y) * 516 + x]);
  };
  auto value = [&](int32_t x, int32_t y) {
    return image.pixels[static_cast<std::size_t>(y) * 516 + x];
  };
  const auto inCross = [](int32_t e) { return e >= 255 && e <= 260; };
  int64_t ordinary = 0;
  for (int32_t y = 0; y < 516; ++y) {
    for (int32_t x = 0; x < 516; ++x) {
      if (inCross(x) || inCross(y) || counts(x, y) >= kCounterMaximum) continue;
      ASSERT_EQ(value(x, y), 3 * counts(x, y)) << "pixel " << x << ", " << y;
      ++ordinary;
    }
  }
  EXPECT_EQ(ordinary, 510 * 510);
  // A long column pixel: the three 55 um pixels it covers, in each of its three copies.
  for (const int32_t y : std::array<int32_t, 2>{10, 300}) {
    const int64_t left =
        std::min<int64_t>(counts(255, y) + counts(256, y) + counts(257, y), kCounterMaximum);
    for (int32_t x = 255; x < 258; ++x) EXPECT_EQ(value(x, y), left);
  }
  // The centre: nine 55 um pixels in one read-out value.
  int64_t centre = 0;
  for (int32_t y = 255; y < 258; ++y)
    for (int32_t x = 255; x < 258; ++x) centre += counts(x, y);
  EXPECT_EQ(value(256, 256), std::min<int64_t>(centre, kCounterMaximum));
}

TEST(CrystalSeries, SameSeedSameFrameOtherSeedOtherFrame) {
  CrystalSettings settings;
  EXPECT_EQ(crystalFrame(settings, 3).readout, crystalFrame(settings, 3).readout);
  const std::vector<uint16_t> first = crystalFrame(settings, 3).readout;
  settings.seed = 2;
  EXPECT_NE(crystalFrame(settings, 3).readout, first);
}

TEST(CrystalSeries, BeamStopShadowsTheBeam) {
  CrystalSettings settings;
  const CrystalFrame open = crystalFrame(settings, 1);
  settings.beamStop = true;
  const CrystalFrame stopped = crystalFrame(settings, 1);
  const std::size_t beam = 272 * 516 + 240;
  EXPECT_GT(open.expandedCounts[beam], 1000u);
  EXPECT_LT(stopped.expandedCounts[beam], 5u);
}
