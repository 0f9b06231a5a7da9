// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx/bitshuffle_lz4.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <random>

namespace {

std::vector<int32_t> randomValues(std::size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<int32_t> values(count);
  // Mostly small counts, as a detector image holds, with a few of every width.
  for (std::size_t i = 0; i < count; ++i)
    values[i] = static_cast<int32_t>(random() >> (random() % 32));
  return values;
}

// The definition: bit b of value i is bit i mod 8 of byte i / 8 of plane b.
std::vector<unsigned char> planesByDefinition(const std::vector<int32_t>& values) {
  const std::size_t planeBytes = values.size() / 8;
  std::vector<unsigned char> planes(values.size() * 4, 0);
  for (std::size_t i = 0; i < values.size(); ++i)
    for (std::size_t b = 0; b < 32; ++b)
      if ((static_cast<uint32_t>(values[i]) >> b) & 1u)
        planes[b * planeBytes + i / 8] |= static_cast<unsigned char>(1u << (i % 8));
  return planes;
}

uint64_t bigEndian(const char* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(at[i]);
  return value;
}

// Decodes the chunk as the HDF5 filter does: block after block, each LZ4 then the
// bit planes back into values, the plain rest at the end.
std::vector<int32_t> decode(const std::vector<char>& chunk, std::size_t bytes) {
  const std::size_t total = bigEndian(chunk.data(), 8);
  const std::size_t blockValues = bigEndian(chunk.data() + 8, 4) / 4;
  std::vector<int32_t> values(total / 4);
  std::size_t at = 12;
  std::size_t done = 0;
  while (values.size() - done >= 8) {
    const std::size_t n = std::min(blockValues, (values.size() - done) / 8 * 8);
    const auto length = static_cast<int>(bigEndian(chunk.data() + at, 4));
    std::vector<unsigned char> planes(n * 4);
    const int got =
        LZ4_decompress_safe(chunk.data() + at + 4, reinterpret_cast<char*>(planes.data()), length,
                            static_cast<int>(planes.size()));
    EXPECT_EQ(got, static_cast<int>(planes.size()));
    for (std::size_t i = 0; i < n; ++i) {
      uint32_t v = 0;
      for (std::size_t b = 0; b < 32; ++b)
        v |= static_cast<uint32_t>((planes[b * (n / 8) + i / 8] >> (i % 8)) & 1u) << b;
      values[done + i] = static_cast<int32_t>(v);
    }
    at += 4 + static_cast<std::size_t>(length);
    done += n;
  }
  if (values.size() > done)
    std::memcpy(values.data() + done, chunk.data() + at, (values.size() - done) * 4);
  EXPECT_EQ(at + (values.size() - done) * 4, bytes);
  return values;
}

// 32 values go through the 256-bit path, 16 through the 128-bit one, 8 alone.
constexpr std::size_t kPlaneCounts[] = {8, 16, 24, 32, 40, 56, 2048, 2056};

// Whole blocks, a last block of 16, a rest of 7 plain values, fewer than 8 values,
// none, and the 516 x 516 frame.
constexpr std::size_t kChunkCounts[] = {
    0, 7, 8, kBitshuffleBlock, kBitshuffleBlock + 16, kBitshuffleBlock * 3 + 40 + 7, 516 * 516};

}  // namespace

TEST(Bitshuffle, EveryBitLandsInItsPlane) {
  for (const std::size_t count : kPlaneCounts) {
    const std::vector<int32_t> values = randomValues(count, static_cast<uint32_t>(count));
    std::vector<unsigned char> planes(count * 4);
    bitshuffle(values.data(), count, planes.data());
    EXPECT_EQ(planes, planesByDefinition(values)) << count << " values";
  }
}

TEST(Bitshuffle, RefusesACountNotAMultipleOfEight) {
  std::vector<int32_t> values(12);
  std::vector<unsigned char> planes(48);
  EXPECT_THROW(bitshuffle(values.data(), 12, planes.data()), std::invalid_argument);
}

TEST(BitshuffleLz4, ChunkDecodesToTheValuesWithTheFiltersHeader) {
  std::vector<char> chunk;
  for (const std::size_t count : kChunkCounts) {
    const std::vector<int32_t> values = randomValues(count, 7);
    const std::size_t bytes = compressBitshuffleLz4(values, chunk);
    EXPECT_EQ(bigEndian(chunk.data(), 8), count * 4) << count;
    EXPECT_EQ(bigEndian(chunk.data() + 8, 4), kBitshuffleBlock * 4) << count;
    EXPECT_EQ(decode(chunk, bytes), values) << count << " values";
  }
}

TEST(BitshuffleLz4, MostlyZeroFrameCompressesWell) {
  std::vector<int32_t> values(516 * 516, 0);
  for (std::size_t i = 0; i < values.size(); i += 97) values[i] = static_cast<int32_t>(i % 40);
  std::vector<char> chunk;
  const std::size_t bytes = compressBitshuffleLz4(values, chunk);
  EXPECT_LT(bytes * 20, values.size() * 4);
  EXPECT_EQ(decode(chunk, bytes), values);
}
