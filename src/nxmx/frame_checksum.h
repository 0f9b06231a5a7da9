// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <span>

// The checksum that /entry/conversion/frame_checksums holds for a frame (docs/nxmx.md):
// zlib's CRC-32 (crc32, initial value 0) of the frame's pixels as the file stores them
// uncompressed, 32-bit little-endian integers, row by row. A reader that decodes the
// frame's chunk computes the same over the decoded bytes and tells a damaged chunk
// from a good one. Pixels are read in memory order, which is little-endian on every
// machine vexlar-nxmx builds for (the chunks are written in memory order too).
uint32_t frameChecksum(std::span<const int32_t> pixels);
