// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx/frame_checksum.h"

#include <zlib.h>

#include <bit>

// Hands a frame's pixels to zlib as raw bytes, without copying or swapping them.
static_assert(std::endian::native == std::endian::little,
              "the chunks and their checksums are the pixels' bytes in memory order");

uint32_t frameChecksum(std::span<const int32_t> pixels) {
  const auto* bytes = reinterpret_cast<const Bytef*>(pixels.data());
  // The inner call, given Z_NULL, returns the starting value.
  return static_cast<uint32_t>(crc32_z(crc32_z(0, Z_NULL, 0), bytes, pixels.size_bytes()));
}
