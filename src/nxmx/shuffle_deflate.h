// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The chunk format of HDF5's built-in shuffle (filter 2) and deflate (filter 1)
// filters applied in that order, which every HDF5 library reads with no plugin: the
// bytes regrouped by their place in the 4-byte values (all lowest bytes first, the
// highest last), then a zlib stream.
inline constexpr unsigned kDeflateLevel = 1;

// Writes `values` in that format at the start of `chunk` and returns its length in
// bytes. `chunk` and `shuffled` grow to the worst case and keep that size. Throws
// std::runtime_error when zlib fails.
std::size_t compressShuffleDeflate(std::span<const int32_t> values, std::vector<char>& chunk,
                                   std::vector<unsigned char>& shuffled);
