// SPDX-License-Identifier: BSD-3-Clause
#include "image/image.h"

#include <gtest/gtest.h>

#include <bit>

#include "sample_series.h"
#include "support/reference.h"

namespace {

// Checks Image against referenceExpansion, hand-worked pixels and limit values. The tests make
// arrays of counts, expand them with a width, height and divisor, and compare the resulting size
// and pixels. With divisor 3, ordinary pixels hold three times their count, while those from the
// widened middle rows and columns hold the count itself. Expanding and then calling addTo serves
// as the yardstick for addExpansion, which must reach the same pixels in one step.
std::vector<uint16_t> ramp(std::size_t n) {
  std::vector<uint16_t> v(n);
  // The remainder keeps values in 0..11810: i = 0 gives 0 and i = 1 gives 7999. Repeated calls
  // with one size agree.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint16_t>((i * 2654435761u) % 11811);
  return v;
}

// The values as memory holds a big-endian file's bytes.
std::vector<uint16_t> bigEndian(std::vector<uint16_t> values) {
  // Swaps the two bytes on a little-endian host, 0x1234 to 0x3412; on a big-endian host memory
  // order already matches the file.
  if constexpr (std::endian::native == std::endian::little)
    for (uint16_t& v : values) v = static_cast<uint16_t>((v >> 8) | (v << 8));
  return values;
}

}  // namespace

TEST(ImageExpansion, MatchesThePixelByPixelMapping) {
  struct Case {
    int32_t w, h;
    int16_t s;
  };
  const Case cases[] = {{512, 512, 3},   {512, 512, 1}, {512, 512, 2}, {512, 512, -5},
                        {512, 512, 300}, {700, 300, 3}, {300, 700, 3}, {1024, 20, 3},
                        {256, 257, 3},   {100, 100, 3}, {768, 3, 7}};
  for (const Case& c : cases) {
    const std::vector<uint16_t> values = ramp(static_cast<std::size_t>(c.w) * c.h);
    const Image<int32_t> image(values, c.w, c.h, c.s);
    const ReferenceImage expected = referenceExpansion(values, c.w, c.h, c.s);
    EXPECT_EQ(image.width, expected.width);
    EXPECT_EQ(image.height, expected.height);
    EXPECT_EQ(image.pixels, expected.pixels) << c.w << " x " << c.h << " S " << c.s;
  }
}

TEST(ImageExpansion, TheCentralPixelsBecomeThreeByThreeBlocks) {
  std::vector<uint16_t> values(512 * 512, 5);
  values[255 * 512 + 255] = 11;
  values[255 * 512 + 256] = 12;
  values[256 * 512 + 255] = 13;
  values[256 * 512 + 256] = 14;
  const Image<int32_t> image(values, 512, 512, 3);
  ASSERT_EQ(image.width, 516);
  ASSERT_EQ(image.height, 516);
  const auto at = [&](int x, int y) { return image.pixels[y * 516 + x]; };
  // Column 255 fills output columns 255 to 257 and column 256 fills 258 to 260, likewise for rows,
  // so 512 grows to 516 and source column 257 lands on 261.
  for (int dy = 0; dy < 3; ++dy) {
    for (int dx = 0; dx < 3; ++dx) {
      EXPECT_EQ(at(255 + dx, 255 + dy), 11);
      EXPECT_EQ(at(258 + dx, 255 + dy), 12);
      EXPECT_EQ(at(255 + dx, 258 + dy), 13);
      EXPECT_EQ(at(258 + dx, 258 + dy), 14);
    }
  }
  EXPECT_EQ(at(254, 254), 15);  // ordinary: 3v
  EXPECT_EQ(at(255, 0), 5);     // long column: v
  EXPECT_EQ(at(0, 257), 5);     // long row: v
  EXPECT_EQ(at(261, 261), 15);
}

TEST(ImageExpansion, ExtremeCountsInBothPixelTypes) {
  const std::vector<uint16_t> values(4, 65535);
  EXPECT_EQ(Image<int32_t>(values, 2, 2, 3).pixels[0], 196605);
  // 32767 * 65535 = 2147385345 stays below the int32_t limit of 2147483647, so the largest divisor
  // cannot overflow a single pixel.
  EXPECT_EQ(Image<int32_t>(values, 2, 2, 32767).pixels[0], 2147385345);
  EXPECT_EQ(Image<int32_t>(values, 2, 2, -32767).pixels[0], -2147385345);
  // The stack's 16-bit images saturate rather than wrap.
  EXPECT_EQ(Image<uint16_t>(values, 2, 2, 3).pixels[0], 65535);
  // 30000 * 3 = 90000 is clamped to 65535, where wrapping would have given 24464; 300 * 3 on the
  // next line fits and stays exact.
  EXPECT_EQ(Image<uint16_t>(std::vector<uint16_t>(4, 30000), 2, 2, 3).pixels[0], 65535);
  EXPECT_EQ(Image<uint16_t>(std::vector<uint16_t>(4, 300), 2, 2, 3).pixels[0], 900);
}

TEST(ImageExpansion, EmptyAndOversizedSources) {
  const Image<int32_t> empty(std::vector<uint16_t>{}, 0, 7, 3);
  EXPECT_EQ(empty.width, 0);
  EXPECT_TRUE(empty.pixels.empty());
  // Surplus values are ignored: the fifth is dropped and the result is the first four times 3.
  const Image<int32_t> extra(std::vector<uint16_t>{1, 2, 3, 4, 5}, 2, 2, 3);
  EXPECT_EQ(extra.pixels, (std::vector<int32_t>{3, 6, 9, 12}));
  // Too few values are refused, and so is the divisor 256, though 300 and 32767 are accepted in
  // other tests here.
  EXPECT_THROW(Image<int32_t>(std::vector<uint16_t>{1, 2, 3}, 2, 2, 3), std::invalid_argument);
  EXPECT_THROW(Image<int32_t>(std::vector<uint16_t>(4), 2, 2, 256), std::invalid_argument);
}

TEST(AddTo, AddsPixelByPixelAndWraps) {
  const std::vector<uint16_t> values = sampleFrame({}, 1);
  const Image<int32_t> frame(values, 512, 512, 3);
  Image<int32_t> sum = frame;
  // addTo adds the object it is called on into its argument, so adding an image of zeros must
  // leave sum as it was.
  Image<int32_t>(std::vector<uint16_t>(512 * 512, 0), 512, 512, 3).addTo(sum);
  EXPECT_EQ(sum.pixels, frame.pixels);
  frame.addTo(sum);
  for (std::size_t i = 0; i < sum.pixels.size(); ++i) ASSERT_EQ(sum.pixels[i], 2 * frame.pixels[i]);

  Image<int32_t> big(std::vector<uint16_t>{65535}, 1, 1, 32767);
  Image<int32_t>(std::vector<uint16_t>{65535}, 1, 1, 32767).addTo(big);
  // The product is done unsigned, where 4294770690 fits; as int32_t it is -196606, the value a
  // wrapping addition must give.
  EXPECT_EQ(big.pixels[0], static_cast<int32_t>(2u * 2147385345u));
}

// Expanding a member straight into the group image gives exactly what expanding it
// and adding it does, for both pixel types, every divisor and wrap-around included,
// and from values in either byte order.
TEST(AddExpansion, EqualsExpandThenAddTo) {
  struct Case {
    int32_t w, h;
    int16_t s;
  };
  const Case cases[] = {{512, 512, 3}, {512, 512, 32767}, {512, 512, -7},
                        {700, 300, 1}, {256, 257, 3},     {1024, 20, 300}};
  for (const Case& c : cases) {
    const std::vector<uint16_t> a = ramp(static_cast<std::size_t>(c.w) * c.h);
    std::vector<uint16_t> b(a.size(), 65535);
    // Every third value is its own index cut to 16 bits, so 65538 becomes 2; the others stay at
    // 65535, which makes the int32_t sums at divisor 32767 wrap.
    for (std::size_t i = 0; i < b.size(); i += 3) b[i] = static_cast<uint16_t>(i);
    Image<int32_t> expected(a, c.w, c.h, c.s);
    Image<int32_t>(b, c.w, c.h, c.s).addTo(expected);
    Image<int32_t>(b, c.w, c.h, c.s).addTo(expected);
    Image<int32_t> sum;
    sum.assignExpansion(a, c.w, c.h, c.s);
    sum.addExpansion(b, c.w, c.h, c.s);
    sum.addExpansion(b, c.w, c.h, c.s);
    EXPECT_EQ(sum.pixels, expected.pixels) << c.w << " x " << c.h << " S " << c.s;

    // The same from values left in a raw file's big-endian order.
    Image<int32_t> fromFile;
    fromFile.assignExpansion(bigEndian(a), c.w, c.h, c.s, ByteOrder::bigEndian);
    fromFile.addExpansion(bigEndian(b), c.w, c.h, c.s, ByteOrder::bigEndian);
    fromFile.addExpansion(bigEndian(b), c.w, c.h, c.s, ByteOrder::bigEndian);
    EXPECT_EQ(fromFile.pixels, expected.pixels) << "big-endian " << c.w << " x " << c.h;

    Image<uint16_t> stackExpected(a, c.w, c.h, c.s);
    Image<uint16_t>(b, c.w, c.h, c.s).addTo(stackExpected);
    Image<uint16_t> stackSum(a, c.w, c.h, c.s);
    stackSum.addExpansion(b, c.w, c.h, c.s);
    EXPECT_EQ(stackSum.pixels, stackExpected.pixels) << c.w << " x " << c.h << " S " << c.s;
  }
}

TEST(AddExpansion, ReusesTheBufferAndRefusesAnotherSize) {
  Image<int32_t> image(ramp(512 * 512), 512, 512, 3);
  const int32_t* buffer = image.pixels.data();
  image.assignExpansion(ramp(512 * 512), 512, 512, 1);
  EXPECT_EQ(image.pixels.data(), buffer);
  EXPECT_EQ(image.pixels, referenceExpansion(ramp(512 * 512), 512, 512, 1).pixels);
  EXPECT_THROW(image.addExpansion(ramp(256 * 512), 256, 512, 3), std::invalid_argument);
  EXPECT_THROW(image.addExpansion(ramp(512 * 512), 512, 512, 256), std::invalid_argument);
  // Neither refused call may have touched a pixel: the image still equals the expansion with
  // divisor 1 assigned above.
  EXPECT_EQ(image.pixels, referenceExpansion(ramp(512 * 512), 512, 512, 1).pixels);
}
