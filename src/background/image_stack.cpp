// SPDX-License-Identifier: BSD-3-Clause
#include "background/image_stack.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "background/region_count.h"
#include "background/threshold.h"
#include "errors/exceptions.h"
#include "input/read_ahead.h"
#include "progress/progress.h"
#include "series/file_naming.h"

namespace {

// The stack always widens the long pixels with the detector's own divisor.
constexpr int16_t kStackDivisor = 3;

}  // namespace

ImageStack::ImageStack(std::string dir_, std::string output_, uint16_t first_, uint16_t last_)
    : dir(std::move(dir_)), output(std::move(output_)), first(first_), last(last_) {
  // An empty or reversed range skips this block, because a negative last - first, such as 3 - 5,
  // would turn into a huge unsigned size; the check after the loop then rejects the range.
  if (first < last) {
    identities_.reserve(static_cast<std::size_t>(last - first));
    progress_ =
        std::make_unique<Progress>("background step", 3 * static_cast<uint64_t>(last - first));
  }
  std::string firstName;
  Image<uint16_t> image;
  startPass();
  for (int32_t i = first; i < last; ++i) {
    const std::string name = dir + stackFileName(static_cast<uint16_t>(i));
    timed(times_.reading, [&] {
      uint64_t maxIndex = 0;
      pass_->read(static_cast<uint32_t>(i), false, maxIndex, frame_, ByteOrder::host);
      // The first frame sets the read-out size that later frames must match; addToSums relies on
      // the match, as it sizes its sums once.
      if (identities_.empty()) {
        firstName = name;
      } else {
        requireSameSize(frame_, name, width, height, firstName);
      }
      width = frame_.width;
      height = frame_.height;
      identities_.push_back(identifyFrame(name, frame_));
      image.assignExpansion(frame_.values, frame_.width, frame_.height, kStackDivisor);
    });
    timed(times_.sums, [&] { addToSums(image); });
    showRead(0, static_cast<std::size_t>(i - first));
  }
  pass_.reset();
  if (identities_.empty()) {
    std::cout << "# Error: now images in stack\n";
    throw myExcepts::FileMissing("Emtpy image stack");
  }
}

ImageStack::ImageStack(std::vector<Image<uint16_t>> images, uint16_t readoutWidth,
                       uint16_t readoutHeight, std::string output_, int32_t first_, int32_t last_)
    : output(std::move(output_)),
      first(first_),
      last(last_),
      width(readoutWidth),
      height(readoutHeight),
      held_(std::move(images)) {
  requireStackImages(held_);
  // Blank identities only give imageCount() its value: readAgain returns a held image before it
  // would compare them.
  identities_.resize(held_.size());
  for (const Image<uint16_t>& image : held_) addToSums(image);
}

void requireStackImages(const std::vector<Image<uint16_t>>& images) {
  if (images.empty()) throw std::invalid_argument("image stack without images");
  const bool differ = std::any_of(images.begin(), images.end(), [&](const Image<uint16_t>& image) {
    return image.width != images.front().width || image.height != images.front().height;
  });
  if (differ) throw std::invalid_argument("images of differing sizes in one stack");
}

// These are defined here because the header only forward-declares Progress and ReadAheadWindow,
// and unique_ptr needs the complete types to destroy them.
ImageStack::~ImageStack() = default;
ImageStack::ImageStack(ImageStack&&) noexcept = default;
ImageStack& ImageStack::operator=(ImageStack&&) noexcept = default;

void ImageStack::addToSums(const Image<uint16_t>& image) {
  // The first image fixes the grid and zeroes the sums; until calcnoise runs, `mean` holds sums,
  // not means.
  if (mean.empty()) {
    gridWidth_ = image.width;
    gridHeight_ = image.height;
    mean.assign(image.pixels.size(), 0.0f);
  }
  // Each position's sum is kept in single precision and taken in stack order, as the
  // means are defined.
  const uint16_t* values = image.pixels.data();
  float* sums = mean.data();
  const std::size_t positions = mean.size();
  for (std::size_t p = 0; p < positions; ++p) sums[p] += static_cast<float>(values[p]);
}

void ImageStack::showRead(int reading, std::size_t z) {
  // The three readings share one scale: with 10 frames, the first image of reading 1 ticks 1 * 10
  // + 0 + 1 = 11 of 30.
  if (progress_)
    progress_->tick(static_cast<uint64_t>(reading) * static_cast<uint64_t>(last - first) + z + 1);
}

void ImageStack::calcnoise() {
  const auto n = static_cast<float>(imageCount());
  // The sums are overwritten in place, so a second call would divide the means again: a sum of 30
  // over 10 images becomes 3, then 0.3.
  std::transform(mean.begin(), mean.end(), mean.begin(), [n](float m) { return m / n; });
}

void ImageStack::startPass() {
  // The naming function holds its own copy of `dir`, so it stays valid if the stack is moved. The
  // max keeps the last number from falling below the first for an empty range: 5 to 5 asks for 5,
  // not 4.
  pass_ = std::make_unique<ReadAheadWindow>(
      [prefix = dir](uint32_t n) { return prefix + stackFileName(static_cast<uint16_t>(n)); },
      static_cast<uint32_t>(first), static_cast<uint32_t>(std::max(first, last - 1)));
}

void ImageStack::reportChanged(const std::string& fileName, const std::string& why) const {
  std::cout << "*** Error: Stack frame " << fileName << " " << why
            << " since the background step first read it\n";
  throw myExcepts::StackChanged(fileName);
}

void ImageStack::readAgain(std::size_t z, Image<uint16_t>& image) {
  if (!held_.empty()) {
    // The caller gets a copy, so thresholding it in place leaves the held image as it was.
    image = held_[z];
    return;
  }
  const auto number = static_cast<uint32_t>(first + static_cast<int32_t>(z));
  const std::string name = dir + stackFileName(static_cast<uint16_t>(number));
  // A call from outside subtract or writedenoised finds no window and opens one, which stays open
  // for the next call.
  if (!pass_) startPass();
  try {
    uint64_t maxIndex = 0;
    pass_->read(number, false, maxIndex, frame_, ByteOrder::host);
  } catch (const myExcepts::FileMissing&) {
    // The constructor has already read this file, so a missing file here means that the stack
    // changed; BadFrame is not caught and passes through.
    reportChanged(name, "can no longer be opened");
  }
  const FrameIdentity now = identifyFrame(name, frame_);
  // The file's identity is checked before its values, so a file that fails this test is refused
  // even if it holds the same values.
  if (!sameFile(now, identities_[z])) reportChanged(name, "was replaced or rewritten");
  if (now.checksum != identities_[z].checksum) reportChanged(name, "holds other values");
  image.assignExpansion(frame_.values, frame_.width, frame_.height, kStackDivisor);
}

void ImageStack::denoisedImage(std::size_t z, Image<uint16_t>& image) {
  timed(times_.reading, [&] { readAgain(z, image); });
  // Before subtract has run there are no thresholds, and the image is returned with its values
  // unchanged.
  if (thresholds_.empty()) return;
  timed(times_.threshold, [&] { applyThresholds(image.pixels, thresholds_); });
  times_.voxelsThresholded += image.pixels.size();
}

void ImageStack::subtract(float nsigma) {
  if (progress_) progress_->clear();
  std::cout << "---> Calculating noise along pixels\n";
  // The thresholds are derived from `mean`, so the sums must be turned into means first.
  calcnoise();
  std::cout << "---> zeroing all pixels below mu+ " << static_cast<double>(nsigma) << " sigma\n";
  thresholds_ = noiseThresholds(mean, nsigma);
  std::vector<uint32_t> zeroThreshold;
  // Scanning p upwards gives the increasing order that RegionCounter asks for.
  for (std::size_t p = 0; p < thresholds_.size(); ++p)
    if (thresholds_[p] == 0) zeroThreshold.push_back(static_cast<uint32_t>(p));

  std::cout << "---> Connecting contiguous regions\n";
  RegionCounter counter(gridWidth_, int64_t{gridWidth_} * gridHeight_, std::move(zeroThreshold));
  Image<uint16_t> image;
  startPass();
  // Once the cap is reached the remaining frames are not read in this pass, so a change in one of
  // them shows only when it is next read.
  for (std::size_t z = 0; z < imageCount() && !counter.capReached(); ++z) {
    denoisedImage(z, image);
    timed(times_.regions, [&] { counter.add(image.pixels); });
    showRead(1, z);
  }
  pass_.reset();
  if (progress_) progress_->clear();
  times_.imagesCounted = counter.imagesAdded();
  regionCount_ = counter.count();
  // The count is clamped, so this line appears for exactly 65535 regions as well as for more.
  if (regionCount_ == RegionCounter::kMaxRegions)
    std::cout << "---> Search reached max. number of peaks (" << RegionCounter::kMaxRegions
              << ")\n";
  std::cout << "Number of contiguous regions: " << regionCount_ << "\n";
}
