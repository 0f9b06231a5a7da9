// Joining the voxels that survived the threshold into contiguous regions.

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
  uint16_t count = 0;
  for (uint64_t v = 0; v < voxelCount_; ++v) {
    if (zeroed[v] != 0 || labels[v] != 0) continue;
    ++count;
    connect(v, count);
    if (count == kMaxRegions) {
      std::cout << "---> Search reached max. number of peaks (" << kMaxRegions << ")\n";
      break;
    }
  }
  std::cout << "Number of contiguous regions: " << count << "\n";
}

void ImageStack::connect(uint64_t index, uint16_t label) {
  std::vector<Voxel>& region = regions[label];
  const auto p = static_cast<uint64_t>(gridSize_);
  const auto w = static_cast<uint64_t>(gridWidth_);
  const auto record = [&](uint64_t v) {
    labels[v] = label;
    current.z = static_cast<int32_t>(v / p);
    current.y = static_cast<int32_t>((v % p) / w);
    current.x = static_cast<int32_t>(v % w);
    current.value = voxelValue(v);
    region.push_back(current);
  };

  // Depth first with an explicit stack, so that a region as large as the whole
  // stack cannot exhaust the call stack; voxels are recorded in pre-order, a
  // neighbour's whole branch before the next offset of its parent is tried.
  pending_.clear();
  record(index);
  pending_.push_back(index << kOffsetBits);
  while (!pending_.empty()) {
    uint64_t& top = pending_.back();
    const uint64_t next = top & kOffsetMask;
    if (next == offsets.size()) {
      pending_.pop_back();
      continue;
    }
    ++top;
    const int64_t n = static_cast<int64_t>(top >> kOffsetBits) + offsets[next];
    if (n < 0 || static_cast<uint64_t>(n) >= voxelCount_) continue;
    const auto neighbour = static_cast<uint64_t>(n);
    if (labels[neighbour] != 0 || voxelValue(neighbour) == 0) continue;
    record(neighbour);
    pending_.push_back(neighbour << kOffsetBits);
  }
}
