// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Counts the contiguous regions of the background step while the thresholded images
// of the stack pass by, one after the other, holding the labels of the last few
// images only.
//
// A region grows from each surviving voxel, in order of voxel index v = z * P + p
// (image z, grid position p = y * w + x, P = w x h positions), through the 26
// neighbours v +- 1, v +- w +- {0, 1}, v +- P + {0, +-1, +-w, +-w +- 1} that hold a
// value other than 0. The offsets are added to the voxel index with no test of row
// or image edges, so the end of a row touches the start of the next, and the first
// row of an image the last row of the one before. Two facts make the count exact
// without a search:
// - a surviving voxel of value 0 (possible only at a position whose threshold is 0)
//   never joins a region as a neighbour, so each one starts a region of its own;
// - a component of nonzero voxels is absorbed by the region of a value-0 survivor
//   that touches it and comes before its first voxel; else it is a region itself.
// The count is the sum of both, at most 65535, the number of 16-bit labels.
//
// Components are labelled in one pass in voxel order with a union-find over the
// labels of the voxels up to P + w + 1 back, the farthest neighbour before a voxel;
// a component that no later voxel can reach any more is final, and once 65535 final
// regions are certain nothing more needs counting.
class RegionCounter {
 public:
  static constexpr uint16_t kMaxRegions = 65535;
  static constexpr std::size_t kCompactAbove = std::size_t{1} << 18;

  // A grid of `gridWidth` columns and `positions` positions (a whole number of
  // rows); `zeroThreshold` lists, in increasing order, the positions whose threshold
  // is 0, where voxels of value 0 survive. The table of labels is compacted once it
  // holds more than `compactAbove` labels (and has doubled since it last was).
  RegionCounter(int64_t gridWidth, int64_t positions, std::vector<uint32_t> zeroThreshold,
                std::size_t compactAbove = kCompactAbove);

  // Adds the next image of the stack, thresholded: `positions` values. Does nothing
  // once capReached().
  void add(std::span<const uint16_t> image);

  // True once at least kMaxRegions regions are certain, whatever images follow.
  bool capReached() const { return zeroSurvivors_ + finalRegions_ >= kMaxRegions; }

  // The number of regions of the images added so far, taken as the whole stack, at
  // most kMaxRegions.
  uint16_t count() const;

  // How many images were added before the count stopped.
  uint32_t imagesAdded() const { return images_; }

 private:
  // A component of nonzero voxels while it is labelled. Valid for roots only, but
  // `parent`: its first voxel, the first value-0 survivor before that voxel that it
  // touches (kNone if none), and the last image one of its voxels is in.
  struct Component {
    uint32_t parent = 0;
    uint32_t lastImage = 0;
    uint64_t firstVoxel = 0;
    uint64_t firstZeroNeighbour = 0;
  };
  static constexpr uint64_t kNone = UINT64_MAX;
  static constexpr uint32_t kZeroSurvivor = UINT32_MAX;

  static bool isRegion(const Component& c) { return c.firstZeroNeighbour > c.firstVoxel; }
  void join(uint64_t voxel);
  uint32_t find(uint32_t label);
  uint32_t unite(uint32_t a, uint32_t b);
  void touch(uint32_t root);
  void write(uint64_t voxel, uint32_t label);
  void retireImage(uint32_t image);
  void compact();
  std::size_t slotOf(uint64_t voxel) const { return static_cast<std::size_t>(voxel) & ringMask_; }
  bool isWritten(std::size_t slot) const { return (writtenBits_[slot / 64] >> (slot % 64)) & 1; }

  int64_t gridWidth_;
  int64_t positions_;
  std::vector<uint32_t> zeroThreshold_;
  // Distances to the neighbours before a voxel, in increasing order.
  std::vector<uint64_t> behind_;
  // Images after which every voxel of an image is out of reach of later voxels.
  uint32_t reach_ = 1;
  // Label of voxel v at slot v mod ring size, kZeroSurvivor or a label, where the
  // slot's bit in `writtenBits_` is set; else the voxel is background. The bits,
  // 1/32 of the labels' size, stay in cache, so the labels are loaded only for
  // neighbours that survived.
  std::vector<uint32_t> ring_;
  std::vector<uint64_t> writtenBits_;
  std::size_t ringMask_ = 0;
  // Per image of the last reach_ + 1: the slots it wrote, and the roots it touched.
  std::vector<std::vector<std::size_t>> written_;
  std::vector<std::vector<uint32_t>> touched_;
  std::vector<uint64_t> survivors_;    // of the image being added
  std::vector<Component> components_;  // entry 0 unused: label 0 is no label
  std::size_t compactFloor_;
  std::size_t compactAbove_;
  uint32_t images_ = 0;
  uint64_t zeroSurvivors_ = 0;
  int64_t regions_ = 0;        // components that are regions, final or not
  uint64_t finalRegions_ = 0;  // of them, those no later voxel can change
};
