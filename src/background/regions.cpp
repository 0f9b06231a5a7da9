// SPDX-License-Identifier: BSD-3-Clause
// Joining the voxels that survived the threshold into contiguous regions.

#include <cstring>
#include <iostream>

#include "background/image_stack.h"

namespace {
// Label 0 marks "no region", so 65535 regions at most.
constexpr uint16_t kMaxRegions = 65535;
constexpr unsigned kOffsetBits = 5;
constexpr uint64_t kOffsetMask = (1u << kOffsetBits) - 1;
}  // namespace

void ImageStack::findRegions(const std::vector<uint8_t>& zeroed) {
  std::cout << "---> Connecting contiguous regions\n";
  // Almost every voxel is background that the threshold zeroed: the scan passes
  // over eight zeroed flags at a time.
  constexpr uint64_t kEightZeroed = 0x0101010101010101ull;
  const uint8_t* flags = zeroed.data();
  uint16_t count = 0;
  uint64_t v = 0;
  while (v < voxelCount_) {
    uint64_t eight = 0;
    if (v + 8 <= voxelCount_ && (std::memcpy(&eight, flags + v, 8), eight == kEightZeroed)) {
      v += 8;
      continue;
    }
    if (flags[v] == 0 && labels[v] == 0) {
      ++count;
      connect(v, count);
      if (count == kMaxRegions) {
        std::cout << "---> Search reached max. number of peaks (" << kMaxRegions << ")\n";
        break;
      }
    }
    ++v;
  }
  std::cout << "Number of contiguous regions: " << count << "\n";
}

void ImageStack::connect(uint64_t index, uint16_t label) {
  std::vector<Voxel>& region =
      regions.emplace_hint(regions.end(), label, std::vector<Voxel>{})->second;
  const int64_t p = gridSize_;
  const auto imageCount = static_cast<int64_t>(images.size());
  const auto record = [&](uint64_t v, int64_t z, int64_t position) {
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
  pending_.push_back(index << kOffsetBits);
  while (!pending_.empty()) {
    uint64_t& top = pending_.back();
    const uint64_t next = top & kOffsetMask;
    if (next == offsets.size()) {
      pending_.pop_back();
      if (!pending_.empty()) {
        const auto below = static_cast<int64_t>(pending_.back() >> kOffsetBits);
        z = below / p;
        position = below % p;
      }
      continue;
    }
    ++top;
    int64_t nz = z + offsetImage_[next];
    int64_t np = position + offsetPosition_[next];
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
    z = nz;
    position = np;
  }
}
