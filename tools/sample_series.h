// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Synthetic Timepix quad read-outs that look like a rotation series: Poisson
// background falling off from the beam centre, the shadow of a beam stop and its
// arm, long pixels along the chip edges collecting three (or, at the centre, nine)
// times the area, and Bragg spots that drift slowly across the detector and each
// last two to four frames. Counts are capped at the counter maximum. Every frame is
// a function of the seed and its own number only, so any range can be made alone.
struct SampleSettings {
  uint64_t seed = 1;
  uint16_t width = 512;
  uint16_t height = 512;
};

inline constexpr uint16_t kCounterMaximum = 11810;

// True for the read-out rows and columns whose pixels are three 55 um pixels wide:
// lines 255 and 256 of every block of 512, along the inner chip edges.
bool isLongReadoutLine(int index);

// The read-out values of frame `number`, row by row.
std::vector<uint16_t> sampleFrame(const SampleSettings& settings, uint32_t number);

// The bytes of a raw read-out file: the 15-byte header (height in bytes 7-10 and
// width in bytes 11-14, big-endian) and the values as big-endian 16-bit numbers.
// The declared size need not match the number of values.
std::vector<unsigned char> rawFileBytes(const std::vector<uint16_t>& values, uint16_t width,
                                        uint16_t height);

// Writes `size` bytes to the file `path`, replacing it. Returns 0, or the errno of
// the step that failed (opening, writing or closing: a full disk may only show
// when the file is closed).
int writeFile(const std::string& path, const void* data, std::size_t size);

// Writes rawFileBytes to `path`. Returns 0, or the errno of the failure as writeFile.
int writeRawFile(const std::string& path, const std::vector<uint16_t>& values, uint16_t width,
                 uint16_t height);
