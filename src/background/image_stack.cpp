// SPDX-License-Identifier: BSD-3-Clause
#include "background/image_stack.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "errors/exceptions.h"
#include "input/raw_frame.h"
#include "input/read_ahead.h"
#include "series/file_naming.h"

namespace {
// The stack always widens the long pixels with the detector's own divisor.
constexpr int16_t kStackDivisor = 3;
}  // namespace

ImageStack::ImageStack(std::string dir_, std::string output_, uint16_t first_, uint16_t last_)
    : dir(std::move(dir_)), output(std::move(output_)), first(first_), last(last_) {
  if (first < last) images.reserve(static_cast<std::size_t>(last - first));
  std::string firstName;
  RawFrame frame;
  ReadAheadWindow upcoming(
      [this](uint32_t n) { return dir + stackFileName(static_cast<uint16_t>(n)); },
      static_cast<uint32_t>(first), static_cast<uint32_t>(std::max(first, last - 1)));
  for (int32_t i = first; i < last; ++i) {
    const std::string name = dir + stackFileName(static_cast<uint16_t>(i));
    uint64_t maxIndex = 0;
    upcoming.read(static_cast<uint32_t>(i), false, maxIndex, frame, ByteOrder::host);
    if (images.empty()) {
      firstName = name;
    } else {
      requireSameSize(frame, name, width, height, firstName);
    }
    width = frame.width;
    height = frame.height;
    images.emplace_back(frame.values, frame.width, frame.height, kStackDivisor);
  }
  if (images.empty()) {
    std::cout << "# Error: now images in stack\n";
    throw myExcepts::FileMissing("Emtpy image stack");
  }
  setUpGrid();
}

ImageStack::ImageStack(std::vector<Image<uint16_t>> images_, uint16_t readoutWidth,
                       uint16_t readoutHeight, std::string output_, int32_t first_, int32_t last_)
    : output(std::move(output_)),
      first(first_),
      last(last_),
      width(readoutWidth),
      height(readoutHeight),
      images(std::move(images_)) {
  if (images.empty()) throw std::invalid_argument("image stack without images");
  const bool differ = std::any_of(images.begin(), images.end(), [&](const Image<uint16_t>& image) {
    return image.width != images.front().width || image.height != images.front().height;
  });
  if (differ) throw std::invalid_argument("images of differing sizes in one stack");
  setUpGrid();
}

void ImageStack::setUpGrid() {
  const int64_t w = images.front().width;
  const int64_t p = w * images.front().height;
  gridWidth_ = w;
  gridSize_ = p;
  voxelCount_ = static_cast<uint64_t>(p) * images.size();
  mean.assign(static_cast<std::size_t>(p), 0.0f);
  labels.assign(voxelCount_, 0);
  // The 3 x 3 x 3 neighbourhood without its centre: the same image, then the
  // previous one, then the next one.
  offsets = {-1, 1,      -w - 1,     -w,     -w + 1,     w - 1,      w,      w + 1,      -p - 1,
             -p, -p + 1, -p - w - 1, -p - w, -p - w + 1, -p + w - 1, -p + w, -p + w + 1, p - 1,
             p,  p + 1,  p - w - 1,  p - w,  p - w + 1,  p + w - 1,  p + w,  p + w + 1};
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    offsetImage_[k] = k < 8 ? 0 : k < 17 ? -1 : 1;
    offsetPosition_[k] = offsets[k] - offsetImage_[k] * p;
  }
}
