// SPDX-License-Identifier: BSD-3-Clause
#include "entries.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cbf/cbf_writer.h"
#include "cli/options.h"
#include "errors/exceptions.h"
#include "image/image.h"
#include "input/raw_frame.h"
#include "input/tiff_frame.h"

namespace {

// One scratch file per process for the readers, which take file names.
const std::string& scratchFile() {
  // The lambda runs once, on first use. mkstemp replaces the X's inside pattern itself, so the
  // string returned is the name of the file it created; only the descriptor is closed and the file
  // stays for later writes.
  static const std::string path = [] {
    std::string pattern = "/tmp/vexlar-fuzz-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    return pattern;
  }();
  return path;
}

// Mode "wb" truncates, so no bytes of a longer earlier input remain. An empty input leaves an
// empty file.
void writeScratch(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(scratchFile().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

// The results are dropped: the point is to run expansion and addition in both pixel types, where a
// sanitizer can observe them. The 16-bit images use the fixed divisor 3.
void expandAndSum(const RawFrame& frame, int16_t divisor) {
  const Image<int32_t> image(frame.values, frame.width, frame.height, divisor);
  Image<int32_t> sum = image;
  image.addTo(sum);
  const Image<uint16_t> stacked(frame.values, frame.width, frame.height, 3);
  Image<uint16_t> stackedSum = stacked;
  stacked.addTo(stackedSum);
}

}  // namespace

// The reference stays valid for the whole process, but the next call replaces the file's contents.
const std::string& scratchFileWith(const uint8_t* data, size_t size) {
  writeScratch(data, size);
  return scratchFile();
}

void quietFuzzOutput() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  TIFFSetErrorHandler(nullptr);
}

namespace {

// The frame as the file's byte order keeps it must be the host-order frame with each
// value's bytes swapped, report the same brightest pixel and expand to the same image.
void checkFileOrder(const std::optional<RawFrame>& host, uint64_t hostMax, int16_t divisor) {
  RawFrame frame;
  uint64_t maxIndex = 0;
  try {
    readRawFrame(scratchFile(), true, maxIndex, frame, ByteOrder::bigEndian);
  } catch (const myExcepts::myException&) {
    // One reader refusing what the other accepted is a disagreement, so it aborts; both refusing
    // is agreement.
    if (host) std::abort();
    return;
  }
  // Sizes are compared before the loop below indexes both vectors with one counter.
  if (!host || maxIndex != hostMax || frame.order != ByteOrder::bigEndian ||
      frame.values.size() != host->values.size())
    std::abort();
  for (std::size_t i = 0; i < frame.values.size(); ++i) {
    // File bytes 01 02 load as 0x0201 on a little-endian machine and swap back to 0x0102. A
    // big-endian machine needs no swap.
    uint16_t v = frame.values[i];
    if constexpr (std::endian::native == std::endian::little)
      v = static_cast<uint16_t>(v << 8 | v >> 8);
    if (v != host->values[i]) std::abort();
  }
  Image<int32_t> fromFile;
  // The values are passed unswapped together with their order, so the expansion itself must
  // account for it.
  fromFile.assignExpansion(frame.values, frame.width, frame.height, divisor, frame.order);
  const Image<int32_t> fromHost(host->values, host->width, host->height, divisor);
  if (fromFile.pixels != fromHost.pixels) std::abort();
}

// The same bytes handed over as a read ahead would hand them: accepted exactly when
// the file reader accepts them, and then the same frame.
void checkReadAhead(const uint8_t* file, size_t size, const std::optional<RawFrame>& host,
                    uint64_t hostMax) {
  if (size < kRawHeaderSize) return;
  std::array<unsigned char, kRawHeaderSize> header{};
  std::copy(file, file + kRawHeaderSize, header.begin());
  const std::size_t payloadBytes = size - kRawHeaderSize;
  // Rounded up so that an odd payload fits: 5 bytes take 3 values, the last one half filled and
  // otherwise zero. memcpy is skipped for an empty payload, whose data pointer may be null.
  std::vector<uint16_t> payload((payloadBytes + 1) / 2);
  if (payloadBytes > 0) std::memcpy(payload.data(), file + kRawHeaderSize, payloadBytes);
  RawFrame frame;
  uint64_t maxIndex = 0;
  const bool adopted = adoptRawFrame(header, payload, payloadBytes, scratchFile(), true, maxIndex,
                                     frame, ByteOrder::host);
  if (adopted != host.has_value()) std::abort();
  if (adopted && (frame.values != host->values || frame.width != host->width ||
                  frame.height != host->height || maxIndex != hostMax))
    std::abort();
}

}  // namespace

int fuzzRawFrame(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte is the high one, and the result may be negative: FF FF gives -1. Bytes 01 00
  // give 256, whose low byte is zero, so 3 is used.
  auto divisor = static_cast<int16_t>(data[0] << 8 | data[1]);
  if ((divisor & 0xFF) == 0) divisor = 3;  // rejected by the command line
  writeScratch(data + 2, size - 2);
  std::optional<RawFrame> host;
  uint64_t maxIndex = 0;
  try {
    host = readRawFrame(scratchFile(), true, maxIndex);
    // The brightest pixel must index an existing value, so an accepted frame with no values aborts
    // too.
    if (maxIndex >= host->values.size()) std::abort();
    expandAndSum(*host, divisor);
  } catch (const myExcepts::myException&) {
  }
  // Both checks also run after a rejection, with host empty, because the other two ways of reading
  // must then reject the bytes as well.
  checkFileOrder(host, maxIndex, divisor);
  checkReadAhead(data + 2, size - 2, host, maxIndex);
  return 0;
}

int fuzzCbfWriter(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int32_t width = 1 + data[0] % 128;
  const int32_t height = 1 + data[1] % 128;
  // Shifting the values makes their deltas reach the 3- and 7-byte codes.
  const int shift = data[2] % 32;
  const uint8_t* bytes = data + 3;
  // Counts whole four-byte words. Sizes 4 to 6 give none, and the image is then all zeros; the
  // tests on available below avoid a modulo by zero and reading past the input.
  const std::size_t available = (size - 3) / 4;
  std::vector<int32_t> pixels(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const uint8_t* p = bytes + 4 * (available == 0 ? 0 : i % available);
    const uint32_t word =
        available == 0
            ? 0u
            : (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    // Shifting the unsigned word drops high bits without signed overflow: 1 shifted by 8 becomes
    // 256.
    pixels[i] = static_cast<int32_t>(word << shift);
  }
  // A name of its own keeps the image apart from the scratch file. It is removed after success and
  // after a reported output failure alike.
  const std::string name = scratchFile() + ".cbf";
  try {
    writeCbf(name, Image<int32_t>::fromPixels(std::move(pixels), width, height));
  } catch (const myExcepts::OutputFailure&) {
  }
  std::remove(name.c_str());
  return 0;
}

int fuzzTiffFrame(const uint8_t* data, size_t size) {
  writeScratch(data, size);
  try {
    const RawFrame frame = readTiffFrame(scratchFile());
    // The width is widened to size_t before multiplying, so the expected count is not computed in
    // a narrower type.
    if (frame.values.size() != std::size_t{frame.width} * frame.height) std::abort();
    expandAndSum(frame, 3);
  } catch (const myExcepts::myException&) {
  }
  return 0;
}

int fuzzCommandLine(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"vexlar"};
  std::string current;
  // Input a, NUL, b gives vexlar, a and b; adjacent NULs give empty arguments. Bytes left once 64
  // arguments are collected are ignored, and the push after the loop adds one more.
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  // The pointers refer into args, so they are taken only after its last push_back; growing it
  // later would leave them dangling.
  std::vector<const char*> argv(args.size());
  std::transform(args.begin(), args.end(), argv.begin(),
                 [](const std::string& a) { return a.c_str(); });
  try {
    const ProgramOptions options(static_cast<int>(argv.size()), argv.data());
    // Accepted options must keep these rules unless printBuilt is set. The frame range is checked
    // only when no infile is given.
    if (!options.printBuilt && options.output.empty()) std::abort();
    if (!options.printBuilt && options.infile.empty() && options.first > options.last) std::abort();
    if (!options.printBuilt && ((options.longPixelDivisor & 0xFF) == 0 || options.sum == 0))
      std::abort();
  } catch (const myExcepts::Usage&) {
  }
  return 0;
}
