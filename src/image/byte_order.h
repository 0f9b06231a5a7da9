// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <bit>
#include <cstdint>

// The order of the two bytes of each 16-bit read-out value held in memory. The raw
// read-out files are big-endian; a series keeps their values so and swaps each one
// as it is expanded, which saves a pass over every frame.
enum class ByteOrder { host, bigEndian };

// Whether values held in `order` must have their two bytes exchanged before this
// processor can use them.
constexpr bool differsFromHost(ByteOrder order) {
  return order == ByteOrder::bigEndian && std::endian::native == std::endian::little;
}

// `value` with its two bytes exchanged.
constexpr uint16_t swapped(uint16_t value) {
  return static_cast<uint16_t>((value >> 8) | (value << 8));
}

// A value held in `order`, in this processor's order.
constexpr uint16_t hostValue(uint16_t value, ByteOrder order) {
  return differsFromHost(order) ? swapped(value) : value;
}
