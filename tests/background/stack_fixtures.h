// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "background/image_stack.h"
#include "support/held_stack.h"

// A stack of small images held in memory: `frames[z]` holds the w x h values of
// image z, row by row. The read-out size is taken as the image size.
inline std::vector<Image<uint16_t>> imagesOf(const std::vector<std::vector<uint16_t>>& frames,
                                             int32_t w, int32_t h) {
  std::vector<Image<uint16_t>> images;
  for (const auto& values : frames) images.push_back(Image<uint16_t>::fromPixels(values, w, h));
  return images;
}
inline ImageStack stackOf(const std::vector<std::vector<uint16_t>>& frames, int32_t w, int32_t h) {
  return ImageStack(imagesOf(frames, w, h), static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                    "out", 1, static_cast<int32_t>(frames.size()) + 1);
}
inline HeldStack heldOf(const std::vector<std::vector<uint16_t>>& frames, int32_t w, int32_t h) {
  return HeldStack(imagesOf(frames, w, h), static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                   "out", 1, static_cast<int32_t>(frames.size()) + 1);
}

// What one background step shows: its lines, its count and its denoised images.
struct StepResult {
  std::string lines;
  std::size_t count = 0;
  std::vector<std::vector<uint16_t>> images;
};

inline StepResult runStep(ImageStack& stack, float nsigma) {
  StepResult r;
  testing::internal::CaptureStdout();
  stack.subtract(nsigma);
  r.lines = testing::internal::GetCapturedStdout();
  r.count = stack.regionCount();
  Image<uint16_t> image;
  for (std::size_t z = 0; z < stack.imageCount(); ++z) {
    stack.denoisedImage(z, image);
    r.images.push_back(image.pixels);
  }
  return r;
}

inline StepResult runStep(HeldStack& stack, float nsigma) {
  StepResult r;
  testing::internal::CaptureStdout();
  stack.subtract(nsigma);
  r.lines = testing::internal::GetCapturedStdout();
  r.count = stack.regions.size();
  for (const Image<uint16_t>& image : stack.images) r.images.push_back(image.pixels);
  return r;
}

// Runs the streamed step and the held reference on the same frames and checks that
// lines, count and every denoised pixel agree. Returns the count.
inline std::size_t expectSameAsHeld(const std::vector<std::vector<uint16_t>>& frames, int32_t w,
                                    int32_t h, float nsigma, const std::string& what) {
  ImageStack streamed = stackOf(frames, w, h);
  HeldStack held = heldOf(frames, w, h);
  const StepResult got = runStep(streamed, nsigma);
  const StepResult want = runStep(held, nsigma);
  EXPECT_EQ(got.lines, want.lines) << what;
  EXPECT_EQ(got.count, want.count) << what;
  EXPECT_TRUE(got.images == want.images) << what;
  return got.count;
}
