// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "image/image.h"
#include "input/raw_frame.h"
#include "input/read_ahead.h"

// A numbered series of raw read-out files, `first` to `last` inclusive, converted
// into numbered CBF files, one per group of `sum` consecutive frames.
class FrameSeries {
 public:
  // Copies the settings; appends "/" to `dir` unless it is empty (the working
  // directory) or already ends in "/" or "\".
  FrameSeries(std::string dir, std::string output, std::string root, uint16_t first, uint16_t last,
              bool verbose);

  // Input file of frame `number`: dir + root + number + ".bin", never padded.
  std::string inputFileName(uint16_t number) const;

  // Converts every group t = first, first + sum, ... <= last: frames t .. t + sum - 1
  // (numbers wrap at 65536, and may go beyond `last`) are expanded with divisor
  // `longPixelDivisor`, added up and written as numberedCbfName(output, first + k,
  // last). A group with a missing, incomplete or differently sized frame is
  // abandoned and counted as missing; the run goes on. With `verbose`, ends with the
  // XDS.INP lines and the missing list. Returns the number of groups converted. Lets
  // OutputFailure, Usage (a range ending at 0) and std::runtime_error (beam offset)
  // through.
  uint32_t run(uint16_t sum, int16_t longPixelDivisor);

  // Receives each group image that converted, with its output number first + k, in
  // ascending order. It may take the image's pixels, swapping in a buffer of its own
  // (the next group is expanded into whatever buffer the image then holds). It may
  // throw BadFrame (after its own "*** Error" line) to count the group as missing;
  // anything else it throws ends the run.
  using GroupSink = std::function<void(uint16_t outputNumber, Image<int32_t>& image)>;

  // The same walk, handing each group image to `sink` instead of writing a CBF file.
  // Reports, returns and throws as run does.
  uint32_t run(uint16_t sum, int16_t longPixelDivisor, const GroupSink& sink);

  // Beam position in millimetres relative to the read-out centre, for pixel column
  // `x` and row `y` of a read-out of the last frame's `width` x `height`. Throws
  // std::runtime_error, after an "*** Error" line, for a position outside the
  // blocks of a read-out up to 1024 pixels.
  std::pair<float, float> beamOffset(uint16_t x, uint16_t y) const;

  // Prints the failed frame numbers as runs "a-b", one per line; nothing when
  // every number from `first` to `last` - 1 converted (`last` itself is listed only
  // to close or follow a run).
  void reportMissing(const std::vector<bool>& converted) const;

 private:
  void convertGroup(uint32_t start, uint16_t sum, int16_t longPixelDivisor,
                    ReadAheadWindow& upcoming, std::vector<uint16_t>& maxX,
                    std::vector<uint16_t>& maxY, const GroupSink& sink);
  void report(std::vector<uint16_t>& maxX, std::vector<uint16_t>& maxY,
              const std::vector<bool>& converted, uint16_t sum) const;

  std::string dir;
  std::string output;
  std::string root;
  uint16_t first;
  uint16_t last;
  bool verbose;
  uint16_t width = 0;
  uint16_t height = 0;
  // Reused from frame to frame and group to group: the buffers are allocated once
  // (a sink that takes the group's pixels gives back one of the same size).
  RawFrame frame_;
  Image<int32_t> group_;
};
