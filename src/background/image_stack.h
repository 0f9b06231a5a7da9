// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "image/image.h"

// One voxel of a region: image `z` of the stack, grid row `y` and column `x`, and
// its value when it joined the region.
struct Voxel {
  int32_t z = 0;
  int32_t y = 0;
  int32_t x = 0;
  uint16_t value = 0;
};

// The frames first .. last - 1 of a series held at once, for looking at every pixel
// position along the stack: counting statistics give each position a noise level,
// weak values are set to 0, and what survives is joined into regions that extend
// across neighbouring pixels and consecutive frames (a Bragg spot lasting several
// frames forms one region).
//
// The grid is the images' own width x height (516 x 516 for the standard read-out);
// voxel v = z * P + p, with P = width x height and p = y * width + x.
class ImageStack {
 public:
  // Reads dir + "frame_value_<i>.bin" for i = first .. last - 1 (no separator is
  // added to `dir`), each expanded with divisor 3. Prints "# Error: now images in
  // stack" and throws FileMissing("Emtpy image stack") when first >= last. Lets
  // through FileMissing and BadFrame from the reader; throws BadFrame, after an
  // "*** Error" line, for a frame whose read-out size differs from the first's.
  ImageStack(std::string dir, std::string output, uint16_t first, uint16_t last);

  // A stack of images already in memory, of read-out size readoutWidth x
  // readoutHeight, holding frames first .. first + images.size() - 1 (`last` is
  // the end of that range). Throws std::invalid_argument for no images or images
  // of differing sizes.
  ImageStack(std::vector<Image<uint16_t>> images, uint16_t readoutWidth, uint16_t readoutHeight,
             std::string output, int32_t first, int32_t last);

  // The background step: means along the stack, every value below
  // mean + nsigma * sqrt(mean) set to 0 (single precision), then the surviving
  // voxels joined into regions (labels 1 .. 65535) and counted. Prints its
  // progress lines and "Number of contiguous regions: N". Call once.
  void subtract(float nsigma);

  // Writes every image as denoisedCbfName(output, first + z, last), with the lines
  // that come from read-out lines 0, 255, 256 and 511 of each block of 512 set to -1.
  // Throws OutputFailure when a file cannot be written.
  void writedenoised() const;

  // Adds each position's values along the stack in single precision and divides
  // by the number of images.
  void calcnoise();

  // The two halves of `subtract`, public for measurement: the threshold, which
  // zeroes weak values and flags them in `zeroed` (one byte per voxel), and the
  // region search over the unflagged voxels, which prints its lines.
  void applyThreshold(float nsigma, std::vector<uint8_t>& zeroed);
  void findRegions(const std::vector<uint8_t>& zeroed);

  // Labels the voxel `index` and, depth first in the order of `offsets`, every
  // nonzero unlabelled voxel reachable from it, recording each in regions[label].
  void connect(uint64_t index, uint16_t label);

  std::array<int64_t, 26> offsets{};
  Voxel current;
  std::map<uint16_t, std::vector<Voxel>> regions;
  std::vector<uint16_t> labels;
  std::string dir;
  std::string output;
  int32_t first = 0;
  int32_t last = 0;
  uint16_t width = 0;   // read-out width of the frames
  uint16_t height = 0;  // read-out height of the frames
  std::vector<Image<uint16_t>> images;
  std::vector<float> mean;

 private:
  void setUpGrid();

  int64_t gridWidth_ = 0;
  int64_t gridSize_ = 0;
  uint64_t voxelCount_ = 0;
  // Each offset split into a step between images (-1, 0, 1) and a step of
  // position within the grid, so that offsets[k] = image * P + position.
  std::array<int64_t, 26> offsetImage_{};
  std::array<int64_t, 26> offsetPosition_{};
  // Pending voxels of the depth-first search: index << 5 | next offset to try.
  std::vector<uint64_t> pending_;
};

// The threshold of a position with mean `mean`: mean + nsigma * sqrt(mean),
// formed in single precision in that order and truncated toward zero.
uint32_t noiseThreshold(float mean, float nsigma);
