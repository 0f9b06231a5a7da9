// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <vector>

#include "background/image_stack.h"

// A stack of small images held in memory: `frames[z]` holds the w x h values of
// image z, row by row. The read-out size is taken as the image size.
inline ImageStack stackOf(const std::vector<std::vector<uint16_t>>& frames, int32_t w, int32_t h) {
  std::vector<Image<uint16_t>> images;
  for (const auto& values : frames) images.push_back(Image<uint16_t>::fromPixels(values, w, h));
  return ImageStack(std::move(images), static_cast<uint16_t>(w), static_cast<uint16_t>(h), "out", 1,
                    static_cast<int32_t>(frames.size()) + 1);
}
