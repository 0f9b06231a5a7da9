// SPDX-License-Identifier: BSD-3-Clause
#include "arguments/strict_number.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Checks text against a grammar by hand and yields a number only when the whole text fits, so a
// valid start such as "12" in "12x" is refused, not cut short. Frame ranges and signed numbers go
// through parseWhole, and lists through parseDecimal, so they inherit its strictness. Failures
// come back as nullopt or false, with no message.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The length of the run of digits at the start of `text`.
std::size_t digitsAt(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isDigit(text[n])) ++n;
  return n;
}

}  // namespace

std::optional<uint64_t> parseWhole(std::string_view text, uint64_t least, uint64_t most) {
  if (text.empty() || digitsAt(text) != text.size()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap unnoticed: after
    // 1844674407370955161 a digit 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < least || value > most) return std::nullopt;
  return value;
}

std::optional<int64_t> parseSignedWhole(std::string_view text, int64_t least, int64_t most) {
  const bool negative = text.starts_with('-');
  // The negative side reaches one further, to 2^63, so that INT64_MIN can be read.
  const std::optional<uint64_t> magnitude =
      parseWhole(negative ? text.substr(1) : text, 0, negative ? 1ull << 63 : INT64_MAX);
  if (!magnitude) return std::nullopt;
  // Negates while still unsigned, since negating 2^63 as an int64_t would overflow.
  const int64_t value =
      negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
  if (value < least || value > most) return std::nullopt;
  return value;
}

std::optional<double> parseDecimal(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  const std::size_t whole = digitsAt(text.substr(at));
  at += whole;
  std::size_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    fraction = digitsAt(text.substr(at + 1));
    at += 1 + fraction;
  }
  // Accepts "5." and ".5" but refuses "." and "e3", which have no digit before the exponent.
  if (whole + fraction == 0) return std::nullopt;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    const std::size_t exponent = digitsAt(text.substr(at));
    if (exponent == 0) return std::nullopt;
    at += exponent;
  }
  if (at != text.size()) return std::nullopt;
  // The grammar above is a subset of what strtod reads, in the "C" locale these
  // programs keep; it reads all of it.
  const std::string copy(text);
  const double value = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

bool parseDecimalList(std::string_view text, std::span<double> out) {
  std::size_t n = 0;
  for (std::size_t start = 0;; ++n) {
    const std::size_t comma = text.find(',', start);
    // For the last item comma is npos, and substr clamps the oversized length to the end of the
    // text.
    const std::string_view item = text.substr(start, comma - start);
    if (n == out.size()) return false;
    const std::optional<double> value = parseDecimal(item);
    if (!value) return false;
    out[n] = *value;
    // Too few items fail here; a trailing comma leaves an empty item, which parseDecimal refuses.
    if (comma == std::string_view::npos) return n + 1 == out.size();
    start = comma + 1;
  }
}

std::optional<std::pair<uint16_t, uint16_t>> parseFrameRange(std::string_view text) {
  // Splits at the first separator, so "-3:7" has an empty first number and is refused.
  const std::size_t separator = text.find_first_of(":-");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> first = parseWhole(text.substr(0, separator), 0, 65535);
  const std::optional<uint64_t> last = parseWhole(text.substr(separator + 1), 0, 65535);
  if (!first || !last) return std::nullopt;
  return std::pair{static_cast<uint16_t>(*first), static_cast<uint16_t>(*last)};
}
