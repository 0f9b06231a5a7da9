// SPDX-License-Identifier: BSD-3-Clause
#include "arguments/strict_number.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>

namespace {

// An empty value means that the parser must refuse the text, so one loop checks accepted and
// refused input alike.
struct WholeCase {
  const char* text;
  std::optional<uint64_t> value;
};
// Within 0..65535.
constexpr WholeCase kWholes[] = {
    {"0", 0},
    {"1", 1},
    {"01", 1},
    {"65535", 65535},
    {"65536", {}},
    {"", {}},
    {" 1", {}},
    {"1 ", {}},
    {"1 3", {}},
    {"1abc", {}},
    {"1.5", {}},
    {"1.", {}},
    {"+1", {}},
    {"-1", {}},
    {"0x10", {}},
    {"1e3", {}},
    {"\t1", {}},
    {"١", {}},
    {"99999999999999999999999", {}},
};

// The bounds come from the call in the test, not from the table: the last row is a valid int64_t,
// refused here only because it lies below -32768.
struct SignedCase {
  const char* text;
  std::optional<int64_t> value;
};
// Within -32768..32767.
constexpr SignedCase kSigned[] = {
    {"1", 1},
    {"-1", -1},
    {"-32768", -32768},
    {"32767", 32767},
    {"32768", {}},
    {"-32769", {}},
    {"--1", {}},
    {"-", {}},
    {"- 1", {}},
    {"1.5", {}},
    {"+1", {}},
    {" -1", {}},
    {"-9223372036854775808", {}},
};

struct DecimalCase {
  const char* text;
  std::optional<double> value;
};
// Unlike the whole-number tables, this one accepts a leading plus. "1e400" is well formed but
// exceeds the largest double, about 1.8e308, so it must give no value instead of infinity.
constexpr DecimalCase kDecimals[] = {
    {"0.25", 0.25},    {"-41", -41.0},    {"+3", 3.0},   {".5", 0.5},   {"5.", 5.0}, {"1e3", 1e3},
    {"2.5E-2", 0.025}, {"-0", -0.0},      {"", {}},      {".", {}},     {"-", {}},   {" 1", {}},
    {"1 ", {}},        {"1 3", {}},       {"1abc", {}},  {"1e", {}},    {"1e+", {}}, {"nan", {}},
    {"inf", {}},       {"-infinity", {}}, {"0x1p3", {}}, {"1e400", {}}, {"1,5", {}}, {"1.2.3", {}},
};

}  // namespace

TEST(StrictNumber, AWholeNumberIsItsDigitsAlone) {
  for (const auto& [text, value] : kWholes)
    EXPECT_EQ(parseWhole(text, 0, 65535), value) << "'" << text << "'";
  // The lower bound counts too: 0 is read from the table's range but refused once the range starts
  // at 1.
  EXPECT_EQ(parseWhole("0", 1, 65535), std::nullopt);
  EXPECT_EQ(parseWhole("18446744073709551615", 0, UINT64_MAX), UINT64_MAX);
  // One above UINT64_MAX would wrap to 0 in 64-bit arithmetic and so land inside the range; the
  // overflow has to be noticed while the digits are read.
  EXPECT_EQ(parseWhole("18446744073709551616", 0, UINT64_MAX), std::nullopt);
}

TEST(StrictNumber, ASignedWholeNumberMayStartWithAMinus) {
  for (const auto& [text, value] : kSigned)
    EXPECT_EQ(parseSignedWhole(text, INT16_MIN, INT16_MAX), value) << "'" << text << "'";
  // The text refused under the 16-bit bounds is accepted here. Its magnitude, 9223372036854775808,
  // does not fit a positive int64_t, so reading the digits first and negating afterwards would
  // overflow.
  EXPECT_EQ(parseSignedWhole("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
}

TEST(StrictNumber, ADecimalIsAFiniteNumberWrittenOut) {
  for (const auto& [text, value] : kDecimals) {
    const std::optional<double> read = parseDecimal(text);
    EXPECT_EQ(read, value) << "'" << text << "'";
    // -0.0 == 0.0 holds, so the comparison above cannot tell "-0" from "0"; the sign bit can. The
    // guard keeps an empty optional from being dereferenced.
    if (read && value) {
      EXPECT_EQ(std::signbit(*read), std::signbit(*value)) << text;
    }
  }
}

TEST(StrictNumber, AListHoldsExactlyItsCount) {
  std::array<double, 3> out{};
  EXPECT_TRUE(parseDecimalList("0.9396926,0.3420201,0", out));
  EXPECT_EQ(out, (std::array<double, 3>{0.9396926, 0.3420201, 0}));
  for (const char* text : {"1,2", "1,2,3,4", "1,2,", ",1,2", "1, 2,3", "1,2,nan", "", "1,,2"})
    EXPECT_FALSE(parseDecimalList(text, out)) << "'" << text << "'";
}

TEST(StrictNumber, AFrameRangeIsTwoFrameNumbers) {
  using Range = std::pair<uint16_t, uint16_t>;
  EXPECT_EQ(parseFrameRange("1:100"), (Range{1, 100}));
  EXPECT_EQ(parseFrameRange("3-200"), (Range{3, 200}));
  // The order of the two numbers is not checked at this level: a descending range is returned as
  // written.
  EXPECT_EQ(parseFrameRange("9:3"), (Range{9, 3}));
  for (const char* text :
       {"1", "1:", ":1", "1:3x", " 1:3", "1 :3", "1;3", "1:2:3", "1:65536", "-1:3", "1--3", ""})
    EXPECT_EQ(parseFrameRange(text), std::nullopt) << "'" << text << "'";
}
