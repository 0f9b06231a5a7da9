// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>

// Geometry of the Timepix quad read-out: four 256 x 256 chips tiled two by two
// into one 512 x 512 array. The pixels along the inner chip edges are three pixels
// wide but read out as one value: within every block of 512 lines, lines 255 and
// 256 are long. Restoring the true geometry turns each long line into three.

// True when read-out line `index` (row or column) is a long line.
constexpr bool isLongLine(int32_t index) {
  const int32_t inBlock = index % 512;
  return inBlock == 255 || inBlock == 256;
}

// Number of long lines among read-out lines 0 .. count - 1.
constexpr int32_t longLinesBefore(int32_t count) {
  const int32_t rest = count % 512;
  return 2 * (count / 512) + (rest > 255 ? 1 : 0) + (rest > 256 ? 1 : 0);
}

// Length of the expanded image for `count` read-out lines: 512 -> 516,
// 256 -> 258, 300 -> 304, 700 -> 704, 768 -> 774, 1024 -> 1032.
constexpr int32_t expandedSize(int32_t count) {
  return count + 2 * longLinesBefore(count);
}

// Pixels of the expanded image of a `width` x `height` read-out; a CBF file holds
// at most 2^31 - 1 of them (its element count is a signed 32-bit number).
constexpr int64_t expandedPixelCount(uint32_t width, uint32_t height) {
  return int64_t{expandedSize(static_cast<int32_t>(width))} *
         expandedSize(static_cast<int32_t>(height));
}
inline constexpr int64_t kMaxImagePixels = 2147483647;

// The expanded lines that read-out line `index` becomes: `count` (1, or 3 for a
// long line) lines starting at `start`.
struct ExpandedSpan {
  int32_t start;
  int32_t count;
};
constexpr ExpandedSpan expandedSpan(int32_t index) {
  return {expandedSize(index), isLongLine(index) ? 3 : 1};
}
