// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/image.h"
#include "input/frame_identity.h"
#include "input/raw_frame.h"

class Progress;
class ReadAheadWindow;

// The images of a stack held in memory must be at least one, all of one size.
// Throws std::invalid_argument when they are not.
void requireStackImages(const std::vector<Image<uint16_t>>& images);

// The background step over the frames first .. last - 1 of a series, looking at every
// pixel position along the stack: counting statistics give each position a noise
// level, weak values are set to 0, and what survives is joined into regions that
// extend across neighbouring pixels and consecutive frames (a Bragg spot lasting
// several frames forms one region) and counted.
//
// The stack is never held: memory stays the same for 10 frames or 65,535. Its files
// are read once for the means, again to threshold and count, and again to write the
// denoised files, so that the count is printed before any of them is written. Every
// reading after the first checks that each file is still the one first read (file,
// size, times and a checksum of its values).
//
// The grid is the images' own width x height (516 x 516 for the standard read-out);
// voxel v = z * P + p, with P = width x height and p = y * width + x.
class ImageStack {
 public:
  // Reads dir + "frame_value_<i>.bin" for i = first .. last - 1 (no separator is
  // added to `dir`), each expanded with divisor 3, and adds up each position's
  // values. Shows the progress of all three readings on a terminal (progress.h). Prints "# Error:
  // now images in stack" and throws FileMissing("Emtpy image stack") when first >= last. Lets
  // through FileMissing and BadFrame from the reader; throws BadFrame, after an "*** Error" line,
  // for a frame whose read-out size differs from the first's. Prints nothing else.
  ImageStack(std::string dir, std::string output, uint16_t first, uint16_t last);

  // A stack of images already in memory, of read-out size readoutWidth x
  // readoutHeight, holding frames first .. first + images.size() - 1 (`last` is the
  // end of that range). Throws std::invalid_argument for no images or images of
  // differing sizes.
  ImageStack(std::vector<Image<uint16_t>> images, uint16_t readoutWidth, uint16_t readoutHeight,
             std::string output, int32_t first, int32_t last);

  ~ImageStack();
  ImageStack(ImageStack&&) noexcept;
  ImageStack& operator=(ImageStack&&) noexcept;

  // The background step: means along the stack, every value below
  // mean + nsigma * sqrt(mean) set to 0 (single precision), then the surviving
  // voxels joined into regions and counted, at most 65535. Prints its progress
  // lines and "Number of contiguous regions: N"; writes nothing. Call once.
  // Throws StackChanged, after an "*** Error" line naming the file, when a frame is
  // no longer what was first read; lets through the reader's BadFrame.
  void subtract(float nsigma);

  // Writes every image as denoisedCbfName(output, first + z, last), thresholded once
  // subtract has run, with the lines that come from read-out lines 0, 255, 256 and
  // 511 of each block of 512 set to -1. Throws OutputFailure when a file cannot be
  // written, and as subtract does for a changed frame; files written before stay.
  void writedenoised();

  // Turns the sums taken while reading into each position's mean (single
  // precision, divided by the number of images). Called by subtract.
  void calcnoise();

  // Image z of the stack read again, thresholded once subtract has run, into
  // `image`. Throws as subtract does for a changed frame.
  void denoisedImage(std::size_t z, Image<uint16_t>& image);

  std::size_t imageCount() const { return identities_.size(); }
  // The number of regions subtract found.
  uint16_t regionCount() const { return regionCount_; }

  // Seconds spent in each part of the step so far, for the benchmarks: reading and
  // expanding files (every pass), adding up values, thresholding, counting regions,
  // and converting and writing denoised files; the voxels thresholded and the images
  // counted.
  struct Times {
    double reading = 0;
    double sums = 0;
    double threshold = 0;
    double regions = 0;
    double writing = 0;
    uint64_t voxelsThresholded = 0;
    std::size_t imagesCounted = 0;  // before the count stopped at its cap
  };
  const Times& times() const { return times_; }

  std::string dir;
  std::string output;
  int32_t first = 0;
  int32_t last = 0;
  uint16_t width = 0;   // read-out width of the frames
  uint16_t height = 0;  // read-out height of the frames
  std::vector<float> mean;

 private:
  // Adds the seconds `work` takes to `total`, one of the figures of times().
  template <typename Work>
  static void timed(double& total, Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The frames read so far in the three readings (the first is `reading` 0), for
  // the progress line of a stack read from files.
  void showRead(int reading, std::size_t z);
  void addToSums(const Image<uint16_t>& image);
  void startPass();
  void readAgain(std::size_t z, Image<uint16_t>& image);
  [[noreturn]] void reportChanged(const std::string& fileName, const std::string& why) const;

  int32_t gridWidth_ = 0;
  int32_t gridHeight_ = 0;
  // One per image; in-memory stacks hold their images in `held_` instead of files.
  std::vector<FrameIdentity> identities_;
  std::vector<Image<uint16_t>> held_;
  std::vector<uint32_t> thresholds_;
  uint16_t regionCount_ = 0;
  RawFrame frame_;
  std::unique_ptr<ReadAheadWindow> pass_;
  std::unique_ptr<Progress> progress_;  // none for a stack held in memory
  Times times_;
};
