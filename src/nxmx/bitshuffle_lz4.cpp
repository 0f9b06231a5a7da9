// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx/bitshuffle_lz4.h"

#include <immintrin.h>
#include <lz4.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace {

constexpr std::size_t kValueBytes = sizeof(int32_t);
constexpr std::size_t kHeaderBytes = 12;

void putBigEndian(char* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

// Bits 0..7 of the 8 bytes of `x` (byte k of x at bit k) transposed: byte b of the
// result holds bit b of each of them, the one from byte k at bit k.
uint64_t transposeBits8x8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  x = x ^ t ^ (t << 28);
  return x;
}

// Byte j of each of the 16 values at `in` (64 bytes, little-endian values), for
// j = 0..3: the byte transposition by three rounds of interleaving.
struct BytePlanes {
  __m128i byte[kValueBytes];
};

BytePlanes bytePlanes16(const unsigned char* in) {
  const auto load = [in](int k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
  };
  const __m128i v0 = load(0), v1 = load(1), v2 = load(2), v3 = load(3);
  const __m128i t0 = _mm_unpacklo_epi8(v0, v1), t1 = _mm_unpackhi_epi8(v0, v1);
  const __m128i t2 = _mm_unpacklo_epi8(v2, v3), t3 = _mm_unpackhi_epi8(v2, v3);
  const __m128i u0 = _mm_unpacklo_epi8(t0, t1), u1 = _mm_unpackhi_epi8(t0, t1);
  const __m128i u2 = _mm_unpacklo_epi8(t2, t3), u3 = _mm_unpackhi_epi8(t2, t3);
  // w0: byte 0 then byte 1 of values 0..7; w1: bytes 2 and 3; w2, w3: values 8..15.
  const __m128i w0 = _mm_unpacklo_epi8(u0, u1), w1 = _mm_unpackhi_epi8(u0, u1);
  const __m128i w2 = _mm_unpacklo_epi8(u2, u3), w3 = _mm_unpackhi_epi8(u2, u3);
  return {{_mm_unpacklo_epi64(w0, w2), _mm_unpackhi_epi64(w0, w2), _mm_unpacklo_epi64(w1, w3),
           _mm_unpackhi_epi64(w1, w3)}};
}

// Bit planes of values [i, i + 16): byte j of each in one register, then the top
// bit of its sixteen bytes is one 16-bit piece of plane 8j + 7; shifting left
// brings up the next lower bit.
void planes16(const unsigned char* bytes, std::size_t i, std::size_t planeBytes,
              unsigned char* out) {
  const BytePlanes lanes = bytePlanes16(bytes + i * kValueBytes);
  for (std::size_t j = 0; j < kValueBytes; ++j) {
    __m128i x = lanes.byte[j];
    for (int bit = 7; bit >= 0; --bit) {
      const auto mask = static_cast<uint16_t>(_mm_movemask_epi8(x));
      std::memcpy(out + (j * 8 + static_cast<std::size_t>(bit)) * planeBytes + i / 8, &mask, 2);
      x = _mm_slli_epi16(x, 1);
    }
  }
}

// The same for values [i, i + 32) with 256-bit registers: each 128-bit lane runs
// the interleaving of bytePlanes16 on its own, so the lanes are first given values
// 0..15 and 16..31.
__attribute__((target("avx2"))) void planes32(const unsigned char* bytes, std::size_t i,
                                              std::size_t planeBytes, unsigned char* out) {
  const auto* at = reinterpret_cast<const __m256i*>(bytes + i * kValueBytes);
  const __m256i r0 = _mm256_loadu_si256(at), r1 = _mm256_loadu_si256(at + 1);
  const __m256i r2 = _mm256_loadu_si256(at + 2), r3 = _mm256_loadu_si256(at + 3);
  const __m256i v0 = _mm256_permute2x128_si256(r0, r2, 0x20);
  const __m256i v1 = _mm256_permute2x128_si256(r0, r2, 0x31);
  const __m256i v2 = _mm256_permute2x128_si256(r1, r3, 0x20);
  const __m256i v3 = _mm256_permute2x128_si256(r1, r3, 0x31);
  const __m256i t0 = _mm256_unpacklo_epi8(v0, v1), t1 = _mm256_unpackhi_epi8(v0, v1);
  const __m256i t2 = _mm256_unpacklo_epi8(v2, v3), t3 = _mm256_unpackhi_epi8(v2, v3);
  const __m256i u0 = _mm256_unpacklo_epi8(t0, t1), u1 = _mm256_unpackhi_epi8(t0, t1);
  const __m256i u2 = _mm256_unpacklo_epi8(t2, t3), u3 = _mm256_unpackhi_epi8(t2, t3);
  const __m256i w0 = _mm256_unpacklo_epi8(u0, u1), w1 = _mm256_unpackhi_epi8(u0, u1);
  const __m256i w2 = _mm256_unpacklo_epi8(u2, u3), w3 = _mm256_unpackhi_epi8(u2, u3);
  const __m256i planes[kValueBytes] = {_mm256_unpacklo_epi64(w0, w2), _mm256_unpackhi_epi64(w0, w2),
                                       _mm256_unpacklo_epi64(w1, w3),
                                       _mm256_unpackhi_epi64(w1, w3)};
  for (std::size_t j = 0; j < kValueBytes; ++j) {
    __m256i x = planes[j];
    for (int bit = 7; bit >= 0; --bit) {
      const auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(x));
      std::memcpy(out + (j * 8 + static_cast<std::size_t>(bit)) * planeBytes + i / 8, &mask, 4);
      x = _mm256_slli_epi16(x, 1);
    }
  }
}

__attribute__((target("avx2"))) std::size_t planesAvx2(const unsigned char* bytes,
                                                       std::size_t count, std::size_t planeBytes,
                                                       unsigned char* out) {
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) planes32(bytes, i, planeBytes, out);
  return i;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

void bitshuffle(const int32_t* in, std::size_t count, unsigned char* out) {
  if (count % 8 != 0) throw std::invalid_argument("bitshuffle: count not a multiple of 8");
  const std::size_t planeBytes = count / 8;
  const auto* bytes = reinterpret_cast<const unsigned char*>(in);
  std::size_t i = kHasAvx2 ? planesAvx2(bytes, count, planeBytes, out) : 0;
  for (; i + 16 <= count; i += 16) planes16(bytes, i, planeBytes, out);
  // The last eight values, when the count is not a multiple of 16.
  for (; i < count; i += 8) {
    for (std::size_t j = 0; j < kValueBytes; ++j) {
      uint64_t x = 0;
      for (std::size_t k = 0; k < 8; ++k)
        x |= static_cast<uint64_t>(bytes[(i + k) * kValueBytes + j]) << (8 * k);
      x = transposeBits8x8(x);
      for (std::size_t bit = 0; bit < 8; ++bit)
        out[(j * 8 + bit) * planeBytes + i / 8] = static_cast<unsigned char>(x >> (8 * bit));
    }
  }
}

std::size_t compressBitshuffleLz4(std::span<const int32_t> values, std::vector<char>& chunk) {
  const std::size_t count = values.size();
  const std::size_t blockBytes = kBitshuffleBlock * kValueBytes;
  const std::size_t blocks = count / kBitshuffleBlock + 1;
  const std::size_t bound =
      kHeaderBytes +
      blocks * (4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(blockBytes)))) +
      8 * kValueBytes;
  if (chunk.size() < bound) chunk.resize(bound);
  putBigEndian(chunk.data(), count * kValueBytes, 8);
  putBigEndian(chunk.data() + 8, blockBytes, 4);
  std::size_t used = kHeaderBytes;
  std::array<unsigned char, kBitshuffleBlock * kValueBytes> planes{};
  std::size_t done = 0;
  while (count - done >= 8) {
    const std::size_t n = std::min(kBitshuffleBlock, (count - done) / 8 * 8);
    bitshuffle(values.data() + done, n, planes.data());
    const int written = LZ4_compress_default(
        reinterpret_cast<const char*>(planes.data()), chunk.data() + used + 4,
        static_cast<int>(n * kValueBytes), static_cast<int>(chunk.size() - used - 4));
    if (written <= 0) throw std::runtime_error("LZ4 compression failed");
    putBigEndian(chunk.data() + used, static_cast<uint32_t>(written), 4);
    used += 4 + static_cast<std::size_t>(written);
    done += n;
  }
  const std::size_t restBytes = (count - done) * kValueBytes;
  if (restBytes > 0) std::memcpy(chunk.data() + used, values.data() + done, restBytes);
  return used + restBytes;
}
