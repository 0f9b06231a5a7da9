// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx/shuffle_deflate.h"

#include <zlib.h>

#include <stdexcept>

// Compresses one frame's pixels in two passes: their bytes are regrouped into `shuffled`, which
// zlib then deflates into `chunk`.
std::size_t compressShuffleDeflate(std::span<const int32_t> values, std::vector<char>& chunk,
                                   std::vector<unsigned char>& shuffled) {
  constexpr std::size_t kValueBytes = sizeof(int32_t);
  const std::size_t count = values.size();
  const std::size_t bytes = count * kValueBytes;
  if (shuffled.size() < bytes) shuffled.resize(bytes);
  const auto* in = reinterpret_cast<const unsigned char*>(values.data());
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t j = 0; j < kValueBytes; ++j) shuffled[j * count + i] = in[i * kValueBytes + j];
  const uLong bound = compressBound(static_cast<uLong>(bytes));
  if (chunk.size() < bound) chunk.resize(bound);
  // compress2 reads this as the room available and overwrites it with the length produced. Callers
  // need that length, since `chunk` never shrinks and may be longer than its contents.
  uLongf written = bound;
  if (compress2(reinterpret_cast<Bytef*>(chunk.data()), &written, shuffled.data(),
                static_cast<uLong>(bytes), static_cast<int>(kDeflateLevel)) != Z_OK)
    throw std::runtime_error("zlib compression failed");
  return written;
}
