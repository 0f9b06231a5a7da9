// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

// The numbers on the command lines of vexlar's GNU-style programs (vexlar-nxmx,
// vexlar-make-series), read strictly: the whole text is the number, or it is
// refused. No blank before or after (" 1", "1 "), no trailing characters ("1abc",
// "1.5" for a whole number, "1 3"), no "+", no hexadecimal, no NaN or infinity, no
// empty text. vexlar's own command line keeps its stream reading
// (cli/option_values.h): "4x" is 4 there, as scripts have always had it.

// A whole number in decimal digits alone, within least..most; nullopt otherwise
// (a value beyond 64 bits included).
std::optional<uint64_t> parseWhole(std::string_view text, uint64_t least, uint64_t most);

// A whole number with an optional leading "-", within least..most; nullopt
// otherwise.
std::optional<int64_t> parseSignedWhole(std::string_view text, int64_t least, int64_t most);

// A finite decimal number: an optional sign ("-" or "+"), digits with an optional
// fraction (at least one digit on either side of the point), an optional exponent
// ("e" or "E", an optional sign, digits); nullopt otherwise, also when its value
// overflows a double.
std::optional<double> parseDecimal(std::string_view text);

// Exactly out.size() numbers of parseDecimal separated by commas, into `out`;
// false (with `out` partly written) otherwise.
bool parseDecimalList(std::string_view text, std::span<double> out);

// "A:B" or "A-B": two 16-bit frame numbers of parseWhole; nullopt otherwise. The
// order of the two is the caller's to check.
std::optional<std::pair<uint16_t, uint16_t>> parseFrameRange(std::string_view text);
