// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <istream>
#include <sstream>
#include <string>
#include <type_traits>

// Option values are read the way an input stream extracts them into the field's
// type: leading blanks skipped, trailing characters ignored ("4x" is 4), failure on
// no digits or a value outside the type. An unsigned field also refuses a negative
// number, which the plain extraction would wrap around (-1 -> 65535).

// Extracts one number from `in` into `value`; false on failure.
template <typename T>
bool extractNumber(std::istream& in, T& value) {
  if constexpr (std::is_unsigned_v<T>) {
    in >> std::ws;
    if (in.peek() == '-') {
      in.setstate(std::ios::failbit);
      return false;
    }
  }
  in >> value;
  return !in.fail();
}

// Stores the number at the start of `text` in `field`; false, leaving `field`
// unchanged, when there is none.
template <typename T>
bool readNumber(const std::string& text, T& field) {
  std::istringstream in(text);
  T value{};
  if (!extractNumber(in, value)) return false;
  field = value;
  return true;
}

// Reads "a:b" (any single character between two unsigned 16-bit numbers) into
// `first` and `last`. Prints the three "*** Error" lines of a bad range and throws
// Usage("Range string") when the text holds no such pair.
void parseRangeOption(const std::string& text, uint16_t& first, uint16_t& last);
