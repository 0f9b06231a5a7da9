// SPDX-License-Identifier: BSD-3-Clause
#include "input/raw_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "errors/exceptions.h"
#include "image/quad_geometry.h"
#include "input/file_descriptor.h"

namespace {

// Reads up to `size` bytes, as many as the file still holds; stops early at the end
// of the file or at a read error, like a byte-wise read would.
std::size_t readFully(int fd, void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, out + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Reads the rest of the file, at most `limit` bytes, into `values` as 16-bit words
// (still in file byte order), starting with room for `expectedBytes`. Returns the
// number of bytes read; the caller drops an odd last byte.
std::size_t readPayload(int fd, std::size_t expectedBytes, std::size_t limit,
                        std::vector<uint16_t>& values) {
  constexpr std::size_t kGrowthBytes = 1 << 16;
  // One word more than the file should hold, so that its end is seen without a
  // second allocation when the file is exactly as large as stat said.
  values.resize(std::min(expectedBytes, limit) / 2 + 1);
  std::size_t bytes = 0;
  for (;;) {
    const std::size_t room = std::min(values.size() * 2, limit) - bytes;
    const std::size_t got =
        readFully(fd, reinterpret_cast<unsigned char*>(values.data()) + bytes, room);
    bytes += got;
    if (got < room || bytes == limit) return bytes;
    values.resize(values.size() + kGrowthBytes / 2);
  }
}

// A pass over every value of every frame: where the processor has AVX2 a version
// for it is chosen when the program starts.
__attribute__((target_clones("avx2", "default"))) void swapBytes(uint16_t* values,
                                                                 std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) values[i] = swapped(values[i]);
}

bool outOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

// The file's descriptor, or -1 for a file that cannot be opened (FileMissing).
int openForReading(const std::string& fileName, const std::function<bool()>& freeDescriptors) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && outOfDescriptors(errno) && freeDescriptors && freeDescriptors())
    fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && outOfDescriptors(errno)) {
    std::cout << "*** Error: Cannot open file " << fileName << ": " << std::strerror(errno) << "\n";
    throw myExcepts::InputFailure(fileName);
  }
  return fd;
}

[[noreturn]] void rejectFrame(const std::string& fileName, const std::string& why) {
  std::cout << "*** Error: File " << fileName << " " << why << "\n";
  throw myExcepts::BadFrame(fileName);
}

void reportBrightest(const RawFrame& frame, const std::string& fileName, uint64_t& maxIndex) {
  uint64_t best = 0;
  uint16_t brightest = hostValue(frame.values[0], frame.order);
  for (uint64_t i = 1; i < frame.values.size(); ++i) {
    const uint16_t v = hostValue(frame.values[i], frame.order);
    if (v > brightest) {
      best = i;
      brightest = v;
    }
  }
  maxIndex = best;
  std::cout << "Maximum value: " << brightest << " at position (" << best % frame.width << "/"
            << best / frame.width << ") for " << fileName << "\n";
}

uint16_t declaredHeight(const std::array<unsigned char, kRawHeaderSize>& header) {
  return static_cast<uint16_t>(header[9] * 256 + header[10]);
}
uint16_t declaredWidth(const std::array<unsigned char, kRawHeaderSize>& header) {
  return static_cast<uint16_t>(header[13] * 256 + header[14]);
}

// The values arrive in the file's order, big-endian; they are left so or swapped to
// `order`, and with `verbose` the brightest is reported.
void finishFrame(RawFrame& frame, ByteOrder order, const std::string& fileName, bool verbose,
                 uint64_t& maxIndex) {
  frame.order = order;
  if (order == ByteOrder::host && differsFromHost(ByteOrder::bigEndian))
    swapBytes(frame.values.data(), frame.values.size());
  if (verbose) reportBrightest(frame, fileName, maxIndex);
}

}  // namespace

RawFrame readRawFrame(const std::string& fileName, bool verbose, uint64_t& maxIndex) {
  RawFrame frame;
  readRawFrame(fileName, verbose, maxIndex, frame);
  return frame;
}

void readRawFrame(const std::string& fileName, bool verbose, uint64_t& maxIndex, RawFrame& frame,
                  ByteOrder order, const std::function<bool()>& freeDescriptors) {
  maxIndex = 0;
  FileDescriptor file(openForReading(fileName, freeDescriptors));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode))
    throw myExcepts::FileMissing(fileName);

  std::array<unsigned char, kRawHeaderSize> header{};
  if (readFully(file.get(), header.data(), header.size()) < header.size())
    rejectFrame(fileName, "ends inside its 15-byte header");

  frame.height = declaredHeight(header);
  frame.width = declaredWidth(header);
  if (frame.width == 0 || frame.height == 0)
    rejectFrame(fileName, "declares an empty frame of " + std::to_string(frame.width) + " x " +
                              std::to_string(frame.height) + " pixels");
  requireConvertibleSize(frame.width, frame.height, fileName);

  // Only the declared values are read, however large the file is or grows while it
  // is read; bytes after them are ignored. Memory follows the file's real size.
  const std::size_t declared = std::size_t{frame.width} * frame.height;
  const auto fileBytes = static_cast<std::size_t>(info.st_size);
  const std::size_t expected =
      S_ISREG(info.st_mode) && fileBytes > kRawHeaderSize ? fileBytes - kRawHeaderSize : 0;
  const std::size_t bytes = readPayload(file.get(), expected, 2 * declared, frame.values);
  frame.values.resize(bytes / 2);

  if (frame.values.size() < declared)
    rejectFrame(fileName, "holds " + std::to_string(frame.values.size()) + " of the " +
                              std::to_string(declared) + " pixel values its header declares");
  finishFrame(frame, order, fileName, verbose, maxIndex);
}

bool adoptRawFrame(const std::array<unsigned char, kRawHeaderSize>& header,
                   std::vector<uint16_t>& payload, std::size_t payloadBytes,
                   const std::string& fileName, bool verbose, uint64_t& maxIndex, RawFrame& frame,
                   ByteOrder order) {
  const uint16_t width = declaredWidth(header);
  const uint16_t height = declaredHeight(header);
  const std::size_t declared = std::size_t{width} * height;
  if (declared == 0 || expandedPixelCount(width, height) > kMaxImagePixels ||
      payloadBytes / 2 < declared || payload.size() < declared)
    return false;
  maxIndex = 0;
  frame.values.swap(payload);
  frame.values.resize(declared);
  frame.width = width;
  frame.height = height;
  finishFrame(frame, order, fileName, verbose, maxIndex);
  return true;
}

void requireConvertibleSize(uint16_t width, uint16_t height, const std::string& fileName) {
  if (expandedPixelCount(width, height) <= kMaxImagePixels) return;
  std::cout << "*** Error: File " << fileName << " declares " << width << " x " << height
            << " pixels, more than the 2147483647 of one CBF image once widened\n";
  throw myExcepts::BadFrame(fileName);
}

void requireSameSize(const RawFrame& frame, const std::string& fileName, uint16_t width,
                     uint16_t height, const std::string& referenceName) {
  if (frame.width == width && frame.height == height) return;
  std::cout << "*** Error: Frame " << fileName << " is " << frame.width << " x " << frame.height
            << " pixels, unlike " << referenceName << " (" << width << " x " << height << ")\n";
  throw myExcepts::BadFrame(fileName);
}
