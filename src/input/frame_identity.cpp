// SPDX-License-Identifier: BSD-3-Clause
#include "input/frame_identity.h"

#include <array>
#include <cstring>
#include <numeric>

// Condenses a frame just read into a small record that can be compared after a later read.
// identifyFrame joins the file's status with frameChecksum over the values in memory. sameFile
// compares the status fields alone, so a caller that cares about content must compare the
// checksums too.
bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::size_t kBlock = 32;

uint64_t mix(uint64_t lane, uint64_t word) {
  lane += word * kPrime2;
  // Rotates left by 31 bits: multiplication carries only upwards, so this brings high bits back
  // down.
  lane = (lane << 31) | (lane >> 33);
  return lane * kPrime1;
}

}  // namespace

uint64_t frameChecksum(const RawFrame& frame) {
  // Four independent lanes over 8-byte words keep the multipliers busy: the whole
  // 512 kB of a frame in a few tens of microseconds, against a read from the page
  // cache of about the same.
  std::array<uint64_t, 4> lanes = {kPrime1, kPrime2, ~kPrime1, ~kPrime2};
  // Bytes are hashed as held and frame.order is not mixed in, so checksums compare only between
  // frames held in the same byte order.
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame.values.data());
  const std::size_t size = frame.values.size() * sizeof(uint16_t);
  const auto mixBlock = [&lanes](const unsigned char* block) {
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      uint64_t word = 0;
      std::memcpy(&word, block + 8 * k, sizeof word);
      lanes[k] = mix(lanes[k], word);
    }
  };
  std::size_t at = 0;
  for (; at + kBlock <= size; at += kBlock) mixBlock(bytes + at);
  std::array<unsigned char, kBlock> tail{};
  if (size > at) std::memcpy(tail.data(), bytes + at, size - at);
  // Mixed even when no bytes are left over: 512 x 512 values fill 16384 blocks exactly, then a
  // zero block follows.
  mixBlock(tail.data());
  // Seeding with the dimensions and byte count separates equal bytes of different shape, such as
  // 256 x 512 and 512 x 256.
  return std::accumulate(lanes.begin(), lanes.end(),
                         mix(uint64_t{frame.width} << 16 | frame.height, size), mix);
}

FrameIdentity identifyFrame(const std::string& fileName, const RawFrame& frame) {
  FrameIdentity identity;
  struct stat info {};
  if (::stat(fileName.c_str(), &info) == 0) {
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modified = info.st_mtim;
    identity.changed = info.st_ctim;
  }
  identity.checksum = frameChecksum(frame);
  return identity;
}

bool sameFile(const FrameIdentity& a, const FrameIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         sameTime(a.modified, b.modified) && sameTime(a.changed, b.changed);
}
