// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "image/image.h"

// The background step as it was first built: the whole stack, one label per voxel
// and a table of every region's voxels held in memory, and the regions found by a
// depth-first search from each unlabelled survivor in voxel order. It states the
// step's definition as directly as code can, so the tests hold the streamed step
// (src/background) against it, and the benchmarks measure both in one run.
//
// One voxel of a region: image `z` of the stack, grid row `y` and column `x`, and
// its value when it joined the region.
struct HeldVoxel {
  int32_t z = 0;
  int32_t y = 0;
  int32_t x = 0;
  uint16_t value = 0;
};

class HeldStack {
 public:
  // Reads dir + "frame_value_<i>.bin" for i = first .. last - 1, each expanded with
  // divisor 3. Throws as ImageStack's reading constructor does.
  HeldStack(std::string dir, std::string output, uint16_t first, uint16_t last);

  // A stack of images already in memory (see ImageStack's constructor of the same
  // arguments).
  HeldStack(std::vector<Image<uint16_t>> images, uint16_t readoutWidth, uint16_t readoutHeight,
            std::string output, int32_t first, int32_t last);

  // Means, threshold in place, region search; prints the step's lines.
  void subtract(float nsigma);
  // Writes every image of the stack with its chip edges marked.
  void writedenoised() const;

  // The parts of `subtract`, public for measurement.
  void calcnoise();
  void applyThreshold(float nsigma, std::vector<uint8_t>& zeroed);
  void findRegions(const std::vector<uint8_t>& zeroed);
  // Labels voxel `index` and, depth first in the order of `offsets`, every nonzero
  // unlabelled voxel reachable from it, recording each in regions[label].
  void connect(uint64_t index, uint16_t label);

  std::array<int64_t, 26> offsets{};
  HeldVoxel current;
  std::map<uint16_t, std::vector<HeldVoxel>> regions;
  std::vector<uint16_t> labels;
  std::string dir;
  std::string output;
  int32_t first = 0;
  int32_t last = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<Image<uint16_t>> images;
  std::vector<float> mean;

 private:
  void setUpGrid();

  int64_t gridWidth_ = 0;
  int64_t gridSize_ = 0;
  uint64_t voxelCount_ = 0;
  std::array<int64_t, 26> offsetImage_{};
  std::array<int64_t, 26> offsetPosition_{};
  std::vector<uint64_t> pending_;
};
