// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx/bitshuffle_lz4.h"

#include <emmintrin.h>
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

}  // namespace

void bitshuffle(const int32_t* in, std::size_t count, unsigned char* out) {
  if (count % 8 != 0) throw std::invalid_argument("bitshuffle: count not a multiple of 8");
  const std::size_t planeBytes = count / 8;
  const auto* bytes = reinterpret_cast<const unsigned char*>(in);
  std::size_t i = 0;
  // Sixteen values at a time: byte j of each in one register, then the top
  // bit of its sixteen bytes is one 16-bit piece of plane 8j + 7; shifting left
  // brings up the next lower bit.
  for (; i + 16 <= count; i += 16) {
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
  std::memcpy(chunk.data() + used, values.data() + done, restBytes);
  return used + restBytes;
}
