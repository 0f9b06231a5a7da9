// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The chunk format of HDF5 filter 32008 (bitshuffle with LZ4), which readers decode
// with Debian's hdf5-filter-plugin or bitshuffle packages: an 8-byte big-endian count
// of the uncompressed bytes, a 4-byte big-endian block size in bytes, then for every
// block of kBitshuffleBlock values its bit planes (bit b of every value, value i at
// bit i mod 8 of byte i / 8 of the plane, planes from the lowest bit up) compressed
// by LZ4 behind a 4-byte big-endian length. A last block holds the remaining values
// in a multiple of 8; the fewer than 8 after it follow as plain bytes. A detector
// image is mostly small counts, so the high bit planes are all zero and compress to
// almost nothing. The reader takes the block size from the header: 16 KiB blocks
// compress a frame 8 % faster and 2 % smaller than the plugin's default of 8 KiB.
inline constexpr std::size_t kBitshuffleBlock = 4096;
inline constexpr unsigned kBitshuffleFilter = 32008;
// The filter's parameters as its plugin records them: format version 0.3, 4-byte
// elements, the block size in values, LZ4.
inline constexpr unsigned kBitshuffleParameters[5] = {0, 3, 4, kBitshuffleBlock, 2};

// Writes `values` in that format at the start of `chunk` and returns its length in
// bytes. `chunk` grows to the worst case and keeps that size, so that a series of
// equal frames allocates once. Throws std::runtime_error when LZ4 fails.
std::size_t compressBitshuffleLz4(std::span<const int32_t> values, std::vector<char>& chunk);

// The bit planes of `count` values (a multiple of 8) at `in` into `out`
// (count * 4 bytes): the transposition that the format compresses.
void bitshuffle(const int32_t* in, std::size_t count, unsigned char* out);
