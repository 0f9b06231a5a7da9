// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "nxmx/chunk_pipeline.h"
#include "output/pending_file.h"

// How the frames' chunks are compressed: bitshuffle with LZ4 (HDF5 filter 32008;
// readers need Debian's hdf5-filter-plugin or bitshuffle package), or HDF5's own
// shuffle and deflate, which every HDF5 reader decodes with no plugin.
enum class Compression { bitshuffleLz4, deflate };

// Everything an NXmx file says besides the pixels, in the units it stores them.
// Vectors are in DIALS's laboratory frame (beam along -z); the file holds them in
// the NeXus (McStas) frame, which differs by a half turn about y.
struct NxmxMetadata {
  double distance = 0;                 // mm, along the beam to the detector plane
  std::array<double, 2> beamCentre{};  // expanded pixels, fast then slow
  double pixelSize = 0.055;            // mm
  double sensorThickness = 0.030;      // mm
  int64_t saturation = 0;              // the largest valid pixel value, below the cap
  std::vector<uint32_t> pixelMask;     // height x width, 0 for a good pixel
  double wavelength = 0;               // Angstrom
  std::string probe = "electron";
  std::array<double, 3> axis{1, 0, 0};  // the rotation axis, a unit vector
  std::vector<double> omega;            // degrees at the start of each frame
  std::vector<double> omegaEnd;         // degrees at its end
  std::optional<double> countTime;      // seconds of exposure per frame
  std::vector<uint32_t> missingFrames;  // frames holding no pixels, numbered from 1 in the file
  // ISO 8601 times in UTC, when known: of the first frame, and of the last.
  std::optional<std::string> startTime;
  std::optional<std::string> endTimeEstimated;
  int32_t divisor = 1;  // -X: an ordinary pixel holds divisor x its counts
  uint32_t sum = 1;     // -s: raw frames per output frame
};

// One NXmx (NeXus, HDF5) file of `frameCount` frames of `width` x `height` pixels,
// written under a temporary name beside `finalName` and renamed into place by
// finish(). Frames never written read back as -1 in every pixel, below the trusted
// range, so that readers treat them as holding no data. Each frame is one chunk,
// compressed here (on ChunkPipeline's workers) and written directly, in frame order,
// from the caller's thread, and its checksum (frame_checksum.h) stored under
// /entry/conversion/frame_checksums. This is the only file that includes hdf5.h.
class NxmxFile {
 public:
  // Creates the temporary file and its frames (width x height below 2^30 pixels, the
  // 4 GiB of one HDF5 chunk). Throws OutputFailure after a "*** Error: Cannot write
  // NXmx file" line when they cannot be created.
  NxmxFile(std::string finalName, Compression compression, uint32_t frameCount, int32_t width,
           int32_t height);
  // Removes the temporary file unless finish() renamed it.
  ~NxmxFile();
  NxmxFile(const NxmxFile&) = delete;
  NxmxFile& operator=(const NxmxFile&) = delete;

  // Stores `image` as frame `index` (< frameCount), an image of the file's size
  // (std::invalid_argument otherwise). Takes its pixels, leaving in their place a
  // buffer of an earlier frame, or none: the frame is compressed meanwhile and written
  // by a later writeFrame or by finish. Throws OutputFailure after the "*** Error"
  // line when the compression or the write of this or an earlier frame fails.
  void writeFrame(uint32_t index, Image<int32_t>& image);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

  // Writes the frames still in flight, the NXmx groups and fields, closes the file
  // and renames it to its final name. Throws OutputFailure after the "*** Error" line when any of
  // it fails.
  void finish(const NxmxMetadata& metadata);

 private:
  struct Handles;
  void createFrames();
  void writeChunk(uint32_t index, std::span<const char> chunk);
  std::size_t compressChunk(std::span<const int32_t> pixels, std::vector<char>& chunk,
                            std::vector<unsigned char>& scratch) const;
  [[noreturn]] void fail(const std::string& doing) const;

  PendingFile pending_;
  std::string finalName_;
  Compression compression_;
  uint32_t frameCount_;
  int32_t width_;
  int32_t height_;
  // frameChecksum of each frame written, set on the workers; 0 for one never written.
  std::vector<uint32_t> checksums_;
  std::unique_ptr<Handles> handles_;
  std::unique_ptr<ChunkPipeline> pipeline_;
};
