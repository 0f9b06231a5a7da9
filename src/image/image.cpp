// SPDX-License-Identifier: BSD-3-Clause
#include "image/image.h"

#include <algorithm>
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

// How an expanded value reaches the image: stored in place, or added to what is
// there (unsigned arithmetic, so that int32_t sums wrap around as addTo's do).
struct Store {
  template <typename T>
  static void put(T& target, int32_t value) {
    target = stored<T>(value);
  }
};
struct Accumulate {
  template <typename T>
  static void put(T& target, int32_t value) {
    using U = std::make_unsigned_t<T>;
    target = static_cast<T>(static_cast<U>(target) + static_cast<U>(stored<T>(value)));
  }
};

// How a read-out value is taken from the source: as it is, or with its two bytes
// swapped (the values of a raw file kept in its big-endian order on a
// little-endian host).
struct AsIs {
  static int32_t get(uint16_t v) { return v; }
};
struct Swapped {
  static int32_t get(uint16_t v) { return swapped(v); }
};

// Ordinary read-out columns [begin, end) of one row: each becomes one pixel of
// (v * scale) / divisor (the division only in long rows).
template <typename Put, typename Load, typename T>
[[gnu::always_inline]] inline T* emitOrdinary(const uint16_t* row, int32_t begin, int32_t end,
                                              int32_t scale, int32_t divisor, T* out) {
  const uint16_t* source = row + begin;
  const uint16_t* const stop = row + end;
  if (divisor == 1) {
    for (; source < stop; ++source) Put::put(*out++, Load::get(*source) * scale);
  } else {
    for (; source < stop; ++source) Put::put(*out++, (Load::get(*source) * scale) / divisor);
  }
  return out;
}

// Writes the expansion of one read-out row of `w` values and returns the position
// after it. Within each block of 512 columns: 0-254 ordinary, 255 and 256 long
// (three pixels of the raw count each), 257-511 ordinary.
template <typename Put, typename Load, typename T>
[[gnu::always_inline]] inline T* emitRow(const uint16_t* row, int32_t w, int32_t scale,
                                         int32_t divisor, T* out) {
  for (int32_t block = 0; block < w; block += 512) {
    const int32_t end = std::min(w, block + 512);
    const int32_t firstLong = std::min(end, block + 255);
    const int32_t afterLong = std::min(end, block + 257);
    out = emitOrdinary<Put, Load>(row, block, firstLong, scale, divisor, out);
    for (int32_t l = firstLong; l < afterLong; ++l) {
      const int32_t v = Load::get(row[l]);
      Put::put(out[0], v);
      Put::put(out[1], v);
      Put::put(out[2], v);
      out += 3;
    }
    out = emitOrdinary<Put, Load>(row, afterLong, end, scale, divisor, out);
  }
  return out;
}

// The divisor of long rows, after checking the arguments of an expansion.
int32_t checkedDivisor(std::span<const uint16_t> source, int32_t w, int32_t h, int16_t s) {
  const int32_t divisor = s & 0xFF;
  if (divisor == 0) throw std::invalid_argument("long-pixel divisor without low 8 bits");
  if (w < 0 || h < 0 || source.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    throw std::invalid_argument("read-out holds fewer values than its dimensions");
  if (expandedPixelCount(static_cast<uint32_t>(w), static_cast<uint32_t>(h)) > kMaxImagePixels)
    throw std::length_error("expanded image larger than 2^31 - 1 pixels");
  return divisor;
}

// Expands every row of `source` into `out`, which holds the whole expanded image.
template <typename Put, typename Load, typename T>
[[gnu::always_inline]] inline void expandRowsAs(std::span<const uint16_t> source, int32_t w,
                                                int32_t h, int16_t s, int32_t divisor, T* out) {
  const int32_t width = expandedSize(w);
  for (int32_t j = 0; j < h; ++j) {
    const uint16_t* row = source.data() + static_cast<std::size_t>(j) * w;
    if (!isLongLine(j)) {
      out = emitRow<Put, Load>(row, w, s, 1, out);
      continue;
    }
    // A long row: three identical expanded rows.
    if constexpr (std::is_same_v<Put, Store>) {
      T* first = out;
      out = emitRow<Put, Load>(row, w, s, divisor, out);
      out = std::copy(first, first + width, out);
      out = std::copy(first, first + width, out);
    } else {
      for (int copy = 0; copy < 3; ++copy) out = emitRow<Put, Load>(row, w, s, divisor, out);
    }
  }
}

template <typename Put, typename T>
[[gnu::always_inline]] inline void expandRows(std::span<const uint16_t> source, int32_t w,
                                              int32_t h, int16_t s, int32_t divisor,
                                              ByteOrder order, T* out) {
  if (differsFromHost(order)) {
    expandRowsAs<Put, Swapped>(source, w, h, s, divisor, out);
  } else {
    expandRowsAs<Put, AsIs>(source, w, h, s, divisor, out);
  }
}

// Every frame of every series and stack passes through one of these: where the
// processor has AVX2 a version for it, with the row loops inlined, is chosen when
// the program starts. It takes half the time of the baseline version. (One plain
// function per pixel type and way of writing: multiversioned templates are not
// portable between compilers.)
__attribute__((target_clones("avx2", "default"))) void storeRows(std::span<const uint16_t> source,
                                                                 int32_t w, int32_t h, int16_t s,
                                                                 int32_t divisor, ByteOrder order,
                                                                 int32_t* out) {
  expandRows<Store>(source, w, h, s, divisor, order, out);
}
__attribute__((target_clones("avx2", "default"))) void storeRows(std::span<const uint16_t> source,
                                                                 int32_t w, int32_t h, int16_t s,
                                                                 int32_t divisor, ByteOrder order,
                                                                 uint16_t* out) {
  expandRows<Store>(source, w, h, s, divisor, order, out);
}
__attribute__((target_clones("avx2", "default"))) void addRows(std::span<const uint16_t> source,
                                                               int32_t w, int32_t h, int16_t s,
                                                               int32_t divisor, ByteOrder order,
                                                               int32_t* out) {
  expandRows<Accumulate>(source, w, h, s, divisor, order, out);
}
__attribute__((target_clones("avx2", "default"))) void addRows(std::span<const uint16_t> source,
                                                               int32_t w, int32_t h, int16_t s,
                                                               int32_t divisor, ByteOrder order,
                                                               uint16_t* out) {
  expandRows<Accumulate>(source, w, h, s, divisor, order, out);
}

}  // namespace

template <typename T>
Image<T>::Image(std::span<const uint16_t> source, int32_t w, int32_t h, int16_t s) {
  assignExpansion(source, w, h, s, ByteOrder::host);
}

template <typename T>
void Image<T>::assignExpansion(std::span<const uint16_t> source, int32_t w, int32_t h, int16_t s,
                               ByteOrder order) {
  const int32_t divisor = checkedDivisor(source, w, h, s);
  width = expandedSize(w);
  height = expandedSize(h);
  // Every pixel is written below: a buffer of the right size is reused as it is.
  pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  storeRows(source, w, h, s, divisor, order, pixels.data());
}

template <typename T>
void Image<T>::addExpansion(std::span<const uint16_t> source, int32_t w, int32_t h, int16_t s,
                            ByteOrder order) {
  const int32_t divisor = checkedDivisor(source, w, h, s);
  if (expandedSize(w) != width || expandedSize(h) != height)
    throw std::invalid_argument("expansion added to an image of another size");
  addRows(source, w, h, s, divisor, order, pixels.data());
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
