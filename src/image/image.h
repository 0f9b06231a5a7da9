// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "image/byte_order.h"

// A geometry-corrected detector image: `pixels` row by row, entry y * width + x
// holding column x of row y, exactly width x height entries. A value type.
//
// Instantiated for int32_t (everything written as CBF) and uint16_t (the frames
// of the background stack).
template <typename T>
class Image {
 public:
  // The quad geometry expansion of a read-out of `w` x `h` values (row-major; any
  // values beyond w x h are ignored) with long-pixel divisor `s`:
  //   ordinary pixel            -> 1 pixel of v * s
  //   long column               -> 3 pixels side by side of v
  //   long row, ordinary column -> 3 pixels stacked of (v * s) / (s mod 256), i.e. v
  //   long row and long column  -> a 3 x 3 block of v
  // Image<uint16_t> stores values above 65535 as 65535 and below 0 as 0.
  // Throws std::invalid_argument when `source` holds fewer than w x h values or
  // the low 8 bits of `s` are all 0, std::length_error when the expanded image
  // would have more than 2^31 - 1 pixels.
  Image(std::span<const uint16_t> source, int32_t w, int32_t h, int16_t s);

  // An empty image (0 x 0), to be filled by assignExpansion.
  Image() = default;

  // Makes this image the expansion of `source`, as the constructor does, reusing the
  // pixel buffer: no allocation and no zero-filling when the size is unchanged.
  // `order` is that of the values in `source`. Throws as the constructor does,
  // leaving the image unchanged.
  void assignExpansion(std::span<const uint16_t> source, int32_t w, int32_t h, int16_t s,
                       ByteOrder order = ByteOrder::host);

  // Adds the expansion of `source` into this image, pixel by pixel, without forming
  // it: the same result as expanding it and calling addTo, wrap-around included.
  // `order` is that of the values in `source`. Throws std::invalid_argument unless
  // the expansion has this image's size, and as the constructor does.
  void addExpansion(std::span<const uint16_t> source, int32_t w, int32_t h, int16_t s,
                    ByteOrder order = ByteOrder::host);

  // An image holding `values` as they are; throws std::invalid_argument unless
  // there are exactly w x h of them.
  static Image fromPixels(std::vector<T> values, int32_t w, int32_t h);

  // Adds this image into `sum`, pixel by pixel; int32_t sums wrap around.
  // Throws std::invalid_argument when `sum` has fewer pixels than this image.
  void addTo(Image& sum) const;

  std::vector<T> pixels;
  int32_t width = 0;
  int32_t height = 0;
};

extern template class Image<int32_t>;
extern template class Image<uint16_t>;
