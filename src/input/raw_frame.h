// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/byte_order.h"

// One detector read-out as it comes from a file: `values` row by row, entry
// y * width + x holding column x of row y, each in byte order `order`.
struct RawFrame {
  std::vector<uint16_t> values;
  uint16_t width = 0;
  uint16_t height = 0;
  ByteOrder order = ByteOrder::host;
};

// Size of the read-out file header; bytes 9-10 hold the height and 13-14 the
// width, big-endian (each is the low half of a 4-byte field).
inline constexpr std::size_t kRawHeaderSize = 15;

// Reads one raw read-out file: the 15-byte header, then the width x height
// big-endian 16-bit values it declares; anything after them is ignored. One bulk
// read; memory is taken from the file's real size, never from the declared
// dimensions alone.
// With `verbose`, prints "Maximum value: V at position (x/y) for FILE" for the
// first brightest of those values and stores its index in `maxIndex`; else
// `maxIndex` is 0.
// Throws FileMissing (nothing printed) when the file cannot be opened for reading
// or is a directory; InputFailure, after an "*** Error" line, when no descriptor is
// free to open it; BadFrame, after one "*** Error" line naming the file, when it
// ends inside the header, declares a width or height of 0 or a frame too large to
// convert (requireConvertibleSize), or holds fewer than width x height values.
RawFrame readRawFrame(const std::string& fileName, bool verbose, uint64_t& maxIndex);

// The same, into `frame`, whose buffer is reused: a series reads thousands of frames
// of one size without allocating or zero-filling one. With ByteOrder::bigEndian the
// values keep the file's byte order, for an expansion that swaps them as it goes.
// On a throw `frame` holds no frame to use.
// A file that cannot be opened because the process or the system has no descriptor
// free (EMFILE, ENFILE) is not missing: `freeDescriptors`, when given, releases what
// it can and returns whether to try once more; if the open still fails so, an
// "*** Error" line with the reason is printed and InputFailure thrown.
void readRawFrame(const std::string& fileName, bool verbose, uint64_t& maxIndex, RawFrame& frame,
                  ByteOrder order = ByteOrder::host,
                  const std::function<bool()>& freeDescriptors = {});

// Makes `frame` what readRawFrame would read from a file of `fileName` that holds
// `header`, then the first `payloadBytes` bytes after it, which were read ahead into
// `payload` in the file's order. `payload` takes frame's old buffer in exchange, so
// that both are reused. Returns false, having printed nothing and changed nothing,
// when those bytes hold no frame that readRawFrame would accept: the caller then
// reads the file itself, which reports the fault.
bool adoptRawFrame(const std::array<unsigned char, kRawHeaderSize>& header,
                   std::vector<uint16_t>& payload, std::size_t payloadBytes,
                   const std::string& fileName, bool verbose, uint64_t& maxIndex, RawFrame& frame,
                   ByteOrder order);

// A frame is converted into one image of its widened size, which a CBF file stores
// with a signed 32-bit element count. Prints an "*** Error" line naming the file and
// throws BadFrame(fileName) when width x height would widen beyond 2^31 - 1 pixels.
void requireConvertibleSize(uint16_t width, uint16_t height, const std::string& fileName);

// Frames combined pixel by pixel must share one read-out size. Prints an "*** Error"
// line naming both files and throws BadFrame(fileName) when `frame` differs from
// the `width` x `height` of `referenceName`.
void requireSameSize(const RawFrame& frame, const std::string& fileName, uint16_t width,
                     uint16_t height, const std::string& referenceName);
