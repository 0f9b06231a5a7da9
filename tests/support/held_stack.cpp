// SPDX-License-Identifier: BSD-3-Clause
#include "support/held_stack.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "background/denoised.h"
#include "background/image_stack.h"
#include "background/threshold.h"
#include "cbf/cbf_writer.h"
#include "errors/exceptions.h"
#include "input/raw_frame.h"
#include "input/read_ahead.h"
#include "series/file_naming.h"

namespace {
// Removes background from a stack of images held in memory and groups the surviving voxels into
// connected regions. A constructor fills the images and setUpGrid sizes the shared arrays;
// subtract then averages each position over the stack, zeroes values below that position's
// threshold and labels what is left. Voxels are addressed by one linear index, image * grid size +
// position, which labels, flags and neighbour offsets share. writedenoised writes the images as
// they stand, so it belongs after subtract.
constexpr int16_t kStackDivisor = 3;
// The largest label a uint16_t can hold; 0 means unlabelled.
constexpr uint16_t kMaxRegions = 65535;
// Five bits count to 31, enough for the next offset to try, which runs from 0 to 26.
constexpr unsigned kOffsetBits = 5;
constexpr uint64_t kOffsetMask = (1u << kOffsetBits) - 1;
}  // namespace
HeldStack::HeldStack(std::string dir_, std::string output_, uint16_t first_, uint16_t last_)
    : dir(std::move(dir_)), output(std::move(output_)), first(first_), last(last_) {
  // Without the test a reversed range would turn a negative difference into a huge size.
  if (first < last) images.reserve(static_cast<std::size_t>(last - first));
  std::string firstName;
  RawFrame frame;
  // The maximum keeps the upper bound from falling below `first`: with both ends 0, last - 1 would
  // be -1 and wrap to 4294967295.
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
    // This is the read-out size. The expanded images may be larger, and writedenoised needs both.
    width = frame.width;
    height = frame.height;
    images.emplace_back(frame.values, frame.width, frame.height, kStackDivisor);
  }
  // setUpGrid takes the grid from the first image, so an empty stack must not get that far.
  if (images.empty()) {
    std::cout << "# Error: now images in stack\n";
    throw myExcepts::FileMissing("Emtpy image stack");
  }
  setUpGrid();
}

HeldStack::HeldStack(std::vector<Image<uint16_t>> images_, uint16_t readoutWidth,
                     uint16_t readoutHeight, std::string output_, int32_t first_, int32_t last_)
    : output(std::move(output_)),
      first(first_),
      last(last_),
      width(readoutWidth),
      height(readoutHeight),
      images(std::move(images_)) {
  requireStackImages(images);
  setUpGrid();
}

void HeldStack::setUpGrid() {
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
    // Splits each offset into an image step and a step within the image: p - 1 becomes image +1,
    // position -1.
    offsetPosition_[k] = offsets[k] - offsetImage_[k] * p;
  }
}
void HeldStack::calcnoise() {
  const std::size_t positions = mean.size();
  for (const Image<uint16_t>& image : images) {
    const uint16_t* values = image.pixels.data();
    // Adds to what `mean` already holds, so it relies on the zeros from setUpGrid and is meant to
    // run once per stack.
    for (std::size_t p = 0; p < positions; ++p) mean[p] += static_cast<float>(values[p]);
  }
  const auto n = static_cast<float>(images.size());
  std::transform(mean.begin(), mean.end(), mean.begin(), [n](float m) { return m / n; });
}

void HeldStack::applyThreshold(float nsigma, std::vector<uint8_t>& zeroed) {
  const std::size_t positions = mean.size();
  for (std::size_t p = 0; p < positions; ++p) {
    const uint32_t threshold = noiseThreshold(mean[p], nsigma);
    // No unsigned value is below 0, so the position keeps its values and its flags stay clear.
    if (threshold == 0) continue;
    for (std::size_t z = 0; z < images.size(); ++z) {
      uint16_t& value = images[z].pixels[p];
      if (value < threshold) {
        value = 0;
        zeroed[z * positions + p] = 1;
      }
    }
  }
}

void HeldStack::subtract(float nsigma) {
  std::cout << "---> Calculating noise along pixels\n";
  // The means must be taken before applyThreshold, which overwrites the values they are computed
  // from.
  calcnoise();
  std::vector<uint8_t> zeroed(voxelCount_, 0);
  std::cout << "---> zeroing all pixels below mu+ " << static_cast<double>(nsigma) << " sigma\n";
  applyThreshold(nsigma, zeroed);
  findRegions(zeroed);
}
void HeldStack::findRegions(const std::vector<uint8_t>& zeroed) {
  std::cout << "---> Connecting contiguous regions\n";
  // Almost every voxel is background that the threshold zeroed: the scan passes
  // over eight zeroed flags at a time.
  constexpr uint64_t kEightZeroed = 0x0101010101010101ull;
  const uint8_t* flags = zeroed.data();
  uint16_t count = 0;
  uint64_t v = 0;
  while (v < voxelCount_) {
    uint64_t eight = 0;
    // The length test keeps the eight-byte copy inside the array; the last few flags are checked
    // singly. All eight bytes of the pattern are equal, so byte order does not matter.
    if (v + 8 <= voxelCount_ && (std::memcpy(&eight, flags + v, 8), eight == kEightZeroed)) {
      v += 8;
      continue;
    }
    // A start is chosen by its flag, not its value: where the threshold was 0, even a voxel of
    // value 0 begins a region, though connect only adds nonzero neighbours.
    if (flags[v] == 0 && labels[v] == 0) {
      ++count;
      connect(v, count);
      // Tested after connect, so the last region is still filled. One more increment would wrap
      // the count to 0, the mark for unlabelled.
      if (count == kMaxRegions) {
        std::cout << "---> Search reached max. number of peaks (" << kMaxRegions << ")\n";
        break;
      }
    }
    ++v;
  }
  std::cout << "Number of contiguous regions: " << count << "\n";
}

void HeldStack::connect(uint64_t index, uint16_t label) {
  // Labels arrive in rising order, so the end of the map is the right place to insert.
  std::vector<HeldVoxel>& region =
      regions.emplace_hint(regions.end(), label, std::vector<HeldVoxel>{})->second;
  const int64_t p = gridSize_;
  const auto imageCount = static_cast<int64_t>(images.size());
  const auto record = [&](uint64_t v, int64_t z, int64_t position) {
    // Marking the voxel as it is recorded keeps it from being pushed a second time.
    labels[v] = label;
    current.z = static_cast<int32_t>(z);
    current.y = static_cast<int32_t>(position / gridWidth_);
    current.x = static_cast<int32_t>(position % gridWidth_);
    current.value = images[static_cast<std::size_t>(z)].pixels[static_cast<std::size_t>(position)];
    region.push_back(current);
  };

  // Depth first with an explicit stack, so that a region as large as the whole
  // stack cannot exhaust the call stack; voxels are recorded in pre-order, a
  // neighbour's whole branch before the next offset of its parent is tried.
  // The image and position of the voxel on top are kept at hand: neighbour
  // index + offset is found as (z + dz, position + dp), with no division.
  int64_t z = static_cast<int64_t>(index) / p;
  int64_t position = static_cast<int64_t>(index) % p;
  pending_.clear();
  record(index, z, position);
  // An entry holds the voxel index above the five low bits and the next offset in them: index 100
  // starts as 3200 and is 3203 after three tries.
  pending_.push_back(index << kOffsetBits);
  while (!pending_.empty()) {
    uint64_t& top = pending_.back();
    const uint64_t next = top & kOffsetMask;
    if (next == offsets.size()) {
      pending_.pop_back();
      // Back at the parent, its image and position have to be recovered from the packed index.
      if (!pending_.empty()) {
        const auto below = static_cast<int64_t>(pending_.back() >> kOffsetBits);
        z = below / p;
        position = below % p;
      }
      continue;
    }
    // Must precede the push below, which may reallocate the stack and leave `top` dangling.
    ++top;
    int64_t nz = z + offsetImage_[next];
    int64_t np = position + offsetPosition_[next];
    // Carries a position across image borders as the linear index would: with p = 12, position 0
    // and offset -1 give position 11 of the previous image. On tiny grids one step may not
    // suffice: with w = p = 1, a position step of 2 takes two.
    while (np < 0) {
      np += p;
      --nz;
    }
    while (np >= p) {
      np -= p;
      ++nz;
    }
    if (nz < 0 || nz >= imageCount) continue;
    const auto neighbour = static_cast<uint64_t>(nz * p + np);
    if (labels[neighbour] != 0 ||
        images[static_cast<std::size_t>(nz)].pixels[static_cast<std::size_t>(np)] == 0)
      continue;
    record(neighbour, nz, np);
    pending_.push_back(neighbour << kOffsetBits);
    // The new voxel is now on top of the stack, so the cached image and position must follow it.
    z = nz;
    position = np;
  }
}

void HeldStack::writedenoised() const {
  for (std::size_t z = 0; z < images.size(); ++z) {
    const Image<uint16_t>& source = images[z];
    Image<int32_t> image =
        Image<int32_t>::fromPixels(std::vector<int32_t>(source.pixels.begin(), source.pixels.end()),
                                   source.width, source.height);
    // Takes the read-out size from `width` and `height`, not the size of the expanded image.
    markChipEdges(image, width, height);
    // Numbers continue from `first`, so image 2 of a stack starting at 5 is written as 7; `last`
    // sets the zero padding.
    writeCbf(denoisedCbfName(output, static_cast<uint16_t>(first + static_cast<int32_t>(z)),
                             static_cast<uint16_t>(last)),
             image);
  }
}
