// SPDX-License-Identifier: BSD-3-Clause
#include "support/reference.h"

namespace {

// Maps every output line to the read-out line it copies, walking the read-out
// lines and repeating each long one (255 and 256 of each block of 512) three times.
std::vector<int32_t> sourceLines(int32_t count, std::vector<bool>& isLong) {
  std::vector<int32_t> lines;
  for (int32_t i = 0; i < count; ++i) {
    const bool longLine = i % 512 == 255 || i % 512 == 256;
    for (int k = 0; k < (longLine ? 3 : 1); ++k) {
      lines.push_back(i);
      isLong.push_back(longLine);
    }
  }
  return lines;
}

}  // namespace

ReferenceImage referenceExpansion(const std::vector<uint16_t>& values, int32_t w, int32_t h,
                                  int32_t s) {
  std::vector<bool> longColumn;
  std::vector<bool> longRow;
  const std::vector<int32_t> columns = sourceLines(w, longColumn);
  const std::vector<int32_t> rows = sourceLines(h, longRow);
  ReferenceImage image;
  image.width = static_cast<int32_t>(columns.size());
  image.height = static_cast<int32_t>(rows.size());
  const int32_t d = s & 0xFF;
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < columns.size(); ++x) {
      const int32_t v = values[static_cast<std::size_t>(rows[y]) * w + columns[x]];
      int32_t out = v * s;
      if (longColumn[x])
        out = v;
      else if (longRow[y])
        out = (v * s) / d;
      image.pixels.push_back(out);
    }
  }
  return image;
}
