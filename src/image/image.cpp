// SPDX-License-Identifier: BSD-3-Clause
#include "image/image.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "image/quad_geometry.h"

namespace {

template <typename T>
T stored(int32_t value);

template <>
int32_t stored<int32_t>(int32_t value) {
  return value;
}

template <>
uint16_t stored<uint16_t>(int32_t value) {
  return static_cast<uint16_t>(std::clamp<int32_t>(value, 0, 65535));
}

// Ordinary read-out columns [begin, end) of one row: each becomes one pixel of
// (v * scale) / divisor (the division only in long rows).
template <typename T>
T* emitOrdinary(const uint16_t* row, int32_t begin, int32_t end, int32_t scale, int32_t divisor,
                T* out) {
  const uint16_t* source = row + begin;
  const uint16_t* const stop = row + end;
  if (divisor == 1) {
    for (; source < stop; ++source) *out++ = stored<T>(*source * scale);
  } else {
    for (; source < stop; ++source) *out++ = stored<T>((*source * scale) / divisor);
  }
  return out;
}

// Writes the expansion of one read-out row of `w` values and returns the position
// after it. Within each block of 512 columns: 0-254 ordinary, 255 and 256 long
// (three pixels of the raw count each), 257-511 ordinary.
template <typename T>
T* emitRow(const uint16_t* row, int32_t w, int32_t scale, int32_t divisor, T* out) {
  for (int32_t block = 0; block < w; block += 512) {
    const int32_t end = std::min(w, block + 512);
    const int32_t firstLong = std::min(end, block + 255);
    const int32_t afterLong = std::min(end, block + 257);
    out = emitOrdinary(row, block, firstLong, scale, divisor, out);
    for (int32_t l = firstLong; l < afterLong; ++l) {
      const T v = stored<T>(row[l]);
      out[0] = v;
      out[1] = v;
      out[2] = v;
      out += 3;
    }
    out = emitOrdinary(row, afterLong, end, scale, divisor, out);
  }
  return out;
}

}  // namespace

template <typename T>
Image<T>::Image(std::span<const uint16_t> source, int32_t w, int32_t h, int16_t s) {
  const int32_t divisor = s & 0xFF;
  if (divisor == 0) throw std::invalid_argument("long-pixel divisor without low 8 bits");
  if (w < 0 || h < 0 || source.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    throw std::invalid_argument("read-out holds fewer values than its dimensions");
  width = expandedSize(w);
  height = expandedSize(h);
  const int64_t count = int64_t{width} * height;
  if (count > std::numeric_limits<int32_t>::max())
    throw std::length_error("expanded image larger than 2^31 - 1 pixels");
  pixels.resize(static_cast<std::size_t>(count));

  T* out = pixels.data();
  for (int32_t j = 0; j < h; ++j) {
    const uint16_t* row = source.data() + static_cast<std::size_t>(j) * w;
    if (!isLongLine(j)) {
      out = emitRow(row, w, s, 1, out);
      continue;
    }
    // A long row: three identical expanded rows.
    T* first = out;
    out = emitRow(row, w, s, divisor, out);
    out = std::copy(first, first + width, out);
    out = std::copy(first, first + width, out);
  }
}

template <typename T>
Image<T> Image<T>::fromPixels(std::vector<T> values, int32_t w, int32_t h) {
  if (w < 0 || h < 0 || values.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    throw std::invalid_argument("pixel count does not match the dimensions");
  Image image;
  image.pixels = std::move(values);
  image.width = w;
  image.height = h;
  return image;
}

template <typename T>
void Image<T>::addTo(Image& sum) const {
  if (sum.pixels.size() < pixels.size())
    throw std::invalid_argument("sum image smaller than the image added to it");
  // Unsigned arithmetic: the sum wraps around instead of overflowing.
  using U = std::make_unsigned_t<T>;
  const T* source = pixels.data();
  T* target = sum.pixels.data();
  const std::size_t n = pixels.size();
  for (std::size_t i = 0; i < n; ++i)
    target[i] = static_cast<T>(static_cast<U>(target[i]) + static_cast<U>(source[i]));
}

template class Image<int32_t>;
template class Image<uint16_t>;
