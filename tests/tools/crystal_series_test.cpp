// SPDX-License-Identifier: BSD-3-Clause
#include "crystal_series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "image/image.h"
#include "sample_series.h"

// The generator bins its 55 um grid as the detector does, and vexlar's expansion
// undoes that binning: an ordinary pixel comes out as 3 x its counts, each pixel of a
// long line as the sum over the whole long pixel.
TEST(CrystalSeries, VexlarExpansionRestoresTheSimulatedCounts) {
  const CrystalSettings settings;
  const CrystalFrame frame = crystalFrame(settings, 40);
  // Of 512 read-out lines, 255 and 256 are long and come out three times, so 510 + 2 * 3 = 516. A
  // wrong size ends the test here, because 516 is the row stride of every index below.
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
      // A count at the counter's maximum may have been cut off there, so 3 x the count need not
      // hold for it.
      if (inCross(x) || inCross(y) || counts(x, y) >= kCounterMaximum) continue;
      ASSERT_EQ(value(x, y), 3 * counts(x, y)) << "pixel " << x << ", " << y;
      ++ordinary;
    }
  }
  // 516 less the 6 cross lines leaves 510 each way. The full number also proves that no pixel was
  // skipped as saturated, so the loop cannot pass by comparing little or nothing.
  EXPECT_EQ(ordinary, 510 * 510);
  // A long column pixel: the three 55 um pixels it covers, in each of its three copies.
  for (const int32_t y : std::array<int32_t, 2>{10, 300}) {
    // Rows 10 and 300 lie outside the cross, so only the column is long. The sum is capped after
    // adding, as one counter holds all three pixels, and it is not multiplied by 3.
    const int64_t left =
        std::min<int64_t>(counts(255, y) + counts(256, y) + counts(257, y), kCounterMaximum);
    for (int32_t x = 255; x < 258; ++x) EXPECT_EQ(value(x, y), left);
  }
  // The centre: nine 55 um pixels in one read-out value.
  int64_t centre = 0;
  for (int32_t y = 255; y < 258; ++y)
    for (int32_t x = 255; x < 258; ++x) centre += counts(x, y);
  // Expanded pixel 256, 256 is the middle of the 3 x 3 block that repeats read-out pixel 255, 255.
  EXPECT_EQ(value(256, 256), std::min<int64_t>(centre, kCounterMaximum));
}

TEST(CrystalSeries, SameSeedSameFrameOtherSeedOtherFrame) {
  CrystalSettings settings;
  // Two separate calls must agree, so no random state may carry over from one frame to the next.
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
  // Row 272, column 240 of the expanded image, in pixels of the 516-wide grid.
  const std::size_t beam = 272 * 516 + 240;
  // The open frame must be bright here, or a low count behind the stop would prove nothing.
  EXPECT_GT(open.expandedCounts[beam], 1000u);
  EXPECT_LT(stopped.expandedCounts[beam], 5u);
}

// The cell is three lengths followed by three angles in degrees.
struct CellCase {
  std::array<double, 6> cell;
  const char* laue;
};
// Each row changes what decides the group: 103.4 as the only oblique angle gives 2/m, two equal
// lengths with 120 between them give 6/mmm, and a second oblique angle of 91 drops the cell to -1.
constexpr CellCase kCells[] = {
    {{9.8, 14.6, 19.2, 90, 103.4, 90}, "2/m"}, {{9.8, 14.6, 19.2, 90, 90, 90}, "mmm"},
    {{9.8, 9.8, 19.2, 90, 90, 90}, "4/mmm"},   {{9.8, 9.8, 19.2, 90, 90, 120}, "6/mmm"},
    {{9.8, 9.8, 9.8, 90, 90, 90}, "m-3m"},     {{9.8, 14.6, 19.2, 91, 103.4, 90}, "-1"},
};

TEST(CrystalSeries, LaueGroupFollowsTheCell) {
  for (const auto& [cell, laue] : kCells) EXPECT_EQ(laueGroupOfCell(cell), laue) << laue;
}

// Members of one orbit and, last, an index outside it.
struct OrbitCase {
  const char* laue;
  // The first member is the reference that the others are compared with.
  std::vector<std::array<int, 3>> orbit;
  std::array<int, 3> outside;
};

TEST(CrystalSeries, IntensitiesAreEqualWithinLaueOrbitsOnly) {
  // A quarter turn takes h, k, l to -k, h, l, so 3, 2, 1 becomes -2, 3, 1 in 4/m; a sixth of a
  // turn takes it to -k, h + k, l, which is -2, 5, 1 in 6/mmm. Several outside indices belong to a
  // higher group's orbit: 3, 2, -1 is outside 2/m but inside mmm.
  const std::vector<OrbitCase> cases = {
      {"-1", {{3, 2, 1}, {-3, -2, -1}}, {3, 2, -1}},
      {"2/m", {{3, 2, 1}, {-3, 2, -1}, {-3, -2, -1}, {3, -2, 1}}, {3, 2, -1}},
      {"mmm", {{3, 2, 1}, {-3, 2, 1}, {3, -2, 1}, {3, 2, -1}, {-3, -2, -1}}, {2, 3, 1}},
      {"4/m", {{3, 2, 1}, {-2, 3, 1}, {-3, -2, 1}, {3, 2, -1}, {2, -3, -1}}, {2, 3, 1}},
      {"4/mmm", {{3, 2, 1}, {-2, 3, 1}, {2, 3, -1}, {-3, -2, 1}}, {3, 1, 2}},
      {"6/mmm", {{3, 2, 1}, {-2, 5, 1}, {2, 3, -1}, {-5, 3, 1}, {-3, -2, -1}}, {3, 1, 2}},
      {"m-3m", {{3, 2, 1}, {1, 3, 2}, {-2, 1, 3}, {3, -1, -2}}, {4, 2, 1}},
  };
  for (const OrbitCase& c : cases) {
    CrystalSettings settings;
    settings.laueGroup = c.laue;
    const double first = trueIntensity(settings, c.orbit.front());
    // An intensity of zero for every index would satisfy the equalities below.
    EXPECT_GT(first, 0.0) << c.laue;
    // Equality is exact, so equivalent indices must yield the identical double, not merely a close
    // one.
    for (const auto& hkl : c.orbit)
      EXPECT_EQ(trueIntensity(settings, hkl), first)
          << c.laue << " " << hkl[0] << " " << hkl[1] << " " << hkl[2];
    EXPECT_NE(trueIntensity(settings, c.outside), first) << c.laue;
  }
}

// Crystals of one structure share their true intensities whatever their seeds; the
// seeds still make their noise.
TEST(CrystalSeries, StructureSeedMakesTheIntensities) {
  CrystalSettings first, second, plain;
  first.seed = 1;
  second.seed = 2;
  first.structureSeed = second.structureSeed = 9;
  // With no structure seed set, the ordinary seed makes the intensities: 9 given either way must
  // lead to the same values.
  plain.seed = 9;
  for (const std::array<int, 3> hkl : {std::array<int, 3>{1, 2, 3}, {-4, 0, 7}, {2, 2, 2}}) {
    EXPECT_EQ(trueIntensity(first, hkl), trueIntensity(plain, hkl));
    EXPECT_EQ(trueIntensity(second, hkl), trueIntensity(plain, hkl));
  }
  EXPECT_NE(crystalFrame(first, 5).expandedCounts, crystalFrame(second, 5).expandedCounts);
}

// A recorded error changes what the frames record, not the truth, which states it.
TEST(CrystalSeries, RecordedErrorChangesTheFramesOnly) {
  CrystalSettings exact, erring;
  erring.recordedError = 0.3;
  const CrystalFrame a = crystalFrame(exact, 20);
  const CrystalFrame b = crystalFrame(erring, 20);
  EXPECT_NE(a.expandedCounts, b.expandedCounts);
  const std::string exactTruth = crystalTruthJson(exact, 1, 2);
  const std::string erringTruth = crystalTruthJson(erring, 1, 2);
  EXPECT_EQ(exactTruth.find("recorded_error"), std::string::npos);
  EXPECT_NE(erringTruth.find("\"recorded_error\": 0.3,"), std::string::npos);
  // Cuts the text from the reflections to its end, leaving out the recorded_error entry that only
  // one of the two has. If the key were absent, substr would throw and fail the test instead of
  // comparing two empty strings.
  const auto reflections = [](const std::string& t) { return t.substr(t.find("\"reflections\"")); };
  EXPECT_EQ(reflections(exactTruth), reflections(erringTruth));
}

TEST(CrystalSeries, IntensityScaleScalesTheTruth) {
  CrystalSettings settings;
  const double plain = trueIntensity(settings, {1, 2, 3});
  settings.intensityScale = 4.0;
  EXPECT_DOUBLE_EQ(trueIntensity(settings, {1, 2, 3}), 4.0 * plain);
}
