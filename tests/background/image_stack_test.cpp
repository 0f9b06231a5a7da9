// SPDX-License-Identifier: BSD-3-Clause
#include "background/image_stack.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "background/stack_fixtures.h"
#include "errors/exceptions.h"
#include "sample_series.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

TEST(NoiseThreshold, SinglePrecisionGivesTheWorkedValues) {
  struct Case {
    float mean, nsigma;
    uint32_t threshold;
  };
  const Case cases[] = {{100, 3, 130},
                        {10, 2.5f, 17},
                        {7.0f / 3.0f, 1, 3},
                        {7.0f / 3.0f, 3, 6},
                        {0, 5, 0},
                        {1, 1, 2},
                        {1, 0.5f, 1},
                        {4, 0.5f, 5},
                        {9, 0.3f, 9},
                        {65535, 1, 65791},
                        {65535, 3e38f, UINT32_MAX}};
  for (auto [mean, nsigma, threshold] : cases)
    EXPECT_EQ(noiseThreshold(mean, nsigma), threshold) << mean << " " << nsigma;
}

TEST(Subtract, ZeroesValuesBelowTheirPositionsThreshold) {
  // 3 x 3 images of background 10 (threshold 13 with nsigma 1, so all zeroed),
  // except the middle row: position (0, 1) holds 1, 2, 4 along the stack (mean
  // 2.333..., threshold 3), (1, 1) is 0 throughout (threshold 0, never zeroed) and
  // (2, 1) is 100 in every image (threshold 110).
  const auto frame = [](uint16_t left) {
    return std::vector<uint16_t>{10, 10, 10, left, 0, 100, 10, 10, 10};
  };
  ImageStack stack = stackOf({frame(1), frame(2), frame(4)}, 3, 3);
  testing::internal::CaptureStdout();
  stack.subtract(1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FLOAT_EQ(stack.mean[3], 7.0f / 3.0f);
  EXPECT_EQ(stack.images[0].pixels, std::vector<uint16_t>(9, 0));
  EXPECT_EQ(stack.images[2].pixels, (std::vector<uint16_t>{0, 0, 0, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(out,
            "---> Calculating noise along pixels\n"
            "---> zeroing all pixels below mu+ 1 sigma\n"
            "---> Connecting contiguous regions\n"
            "Number of contiguous regions: 3\n");
  // The three unzeroed 0 voxels each start a region; the 4 in the last image is
  // the diagonal neighbour of the one in the image before and joins its region.
  ASSERT_EQ(stack.regions.size(), 3u);
  EXPECT_EQ(stack.regions[1].size(), 1u);
  ASSERT_EQ(stack.regions[2].size(), 2u);
  EXPECT_EQ(stack.regions[2][0].value, 0);
  EXPECT_EQ(stack.regions[2][1].value, 4);
  EXPECT_EQ(stack.regions[2][1].z, 2);
}

TEST(Subtract, OneImageStackKeepsOnlyWhatReachesItsOwnThreshold) {
  ImageStack stack = stackOf({{1, 4, 9}}, 3, 1);
  testing::internal::CaptureStdout();
  stack.subtract(0.5f);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("mu+ 0.5 sigma\n"), std::string::npos);
  EXPECT_EQ(stack.images[0].pixels, (std::vector<uint16_t>{1, 0, 0}));
}

TEST(ImageStack, ReadsFirstToLastMinusOneWithTheDetectorDivisor) {
  TempDir dir;
  makeSeries(dir.path(), 5, 8, 3);
  testing::internal::CaptureStdout();
  const ImageStack stack(dir.path() + "/", "scan", 5, 8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(stack.images.size(), 3u);
  EXPECT_EQ(stack.width, 512);
  EXPECT_EQ(stack.images[0].width, 516);
  EXPECT_EQ(stack.mean.size(), 516u * 516u);
  EXPECT_EQ(stack.labels.size(), 3u * 516u * 516u);
  const std::vector<uint16_t> frame5 = sampleFrame({3}, 5);
  EXPECT_EQ(stack.images[0].pixels[0], 3 * frame5[0]);
  EXPECT_EQ(stack.offsets[2], -517);
  EXPECT_EQ(stack.offsets[25], 516 * 516 + 517);
}

TEST(ImageStack, AnEmptyRangeIsAnError) {
  testing::internal::CaptureStdout();
  try {
    const ImageStack stack("./", "out", 7, 7);
    ADD_FAILURE();
  } catch (const myExcepts::FileMissing& e) {
    EXPECT_EQ(e.message, "Emtpy image stack");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "# Error: now images in stack\n");
}

TEST(ImageStack, ABadFrameEndsTheConstruction) {
  TempDir dir;
  makeSeries(dir.path(), 1, 6, 1, 64, 64);
  std::filesystem::remove(dir / "frame_value_3.bin");
  writeRaw(dir / "frame_value_5.bin", std::vector<uint16_t>(64 * 32), 64, 32);
  const std::string prefix = dir.path() + "/";
  EXPECT_THROW(ImageStack(prefix, "o", 1, 6), myExcepts::FileMissing);
  testing::internal::CaptureStdout();
  EXPECT_THROW(ImageStack(prefix, "o", 4, 7), myExcepts::BadFrame);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "*** Error: Frame " + prefix + "frame_value_5.bin is 64 x 32 pixels, unlike " + prefix +
                "frame_value_4.bin (64 x 64)\n");
  // The directory is a prefix of the name, not a folder of its own.
  EXPECT_THROW(ImageStack(dir.path(), "o", 1, 2), myExcepts::FileMissing);
}
