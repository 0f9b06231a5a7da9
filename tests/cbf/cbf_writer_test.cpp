// SPDX-License-Identifier: BSD-3-Clause
#include "cbf/cbf_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "errors/exceptions.h"
#include "support/cbf_read.h"
#include "support/temp_dir.h"

namespace {

// Values climb from base - 500 to base + 499 and then start over, so a small base gives negative
// pixels too and most neighbours differ by 1.
Image<int32_t> imageOf(int32_t w, int32_t h, int32_t base) {
  std::vector<int32_t> px(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = base + static_cast<int32_t>(i % 1000) - 500;
  return Image<int32_t>::fromPixels(px, w, h);
}

// Returns what a failing write printed and checks that the exception carries the file name. The
// capture is ended on the successful path too, because GoogleTest allows only one capture of
// stdout at a time.
std::string captureFailure(const std::string& name, const Image<int32_t>& image) {
  testing::internal::CaptureStdout();
  try {
    writeCbf(name, image);
  } catch (const myExcepts::OutputFailure& e) {
    EXPECT_EQ(e.message, name);
    return testing::internal::GetCapturedStdout();
  }
  testing::internal::GetCapturedStdout();
  ADD_FAILURE() << "no failure writing " << name;
  return "";
}

}  // namespace

TEST(CbfHeader, IsTheFixedEighteenLines) {
  const std::string header = kCbfHeaderContents;
  // Length, line count and line ends are pinned together, so an added blank or a changed line end
  // shows up even if the text looks the same.
  EXPECT_EQ(header.size(), 576u);
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 18);
  EXPECT_EQ(header.find('\r'), std::string::npos);
  EXPECT_TRUE(header.ends_with("# Beam_xy (256.00, 256.00) pixels\n"));
}

TEST(WriteCbf, StoresTheArrayWidthFirstWithItsParameters) {
  TempDir dir;
  std::filesystem::create_directory(dir / "run");
  struct Case {
    int32_t w, h;
  };
  // A square image cannot reveal swapped dimensions; 700 x 300 and 1 x 5 can. All three are
  // written under one name, so the later ones also replace an existing file.
  for (const Case c : {Case{516, 516}, Case{700, 300}, Case{1, 5}}) {
    const std::string name = dir / "run/out_007.cbf";
    const Image<int32_t> image = imageOf(c.w, c.h, -2);
    writeCbf(name, image);
    const CbfContents read = readCbf(name);
    EXPECT_EQ(read.blockName, name);
    EXPECT_EQ(read.headerConvention, "PILATUS_1.2");
    expectFixedHeader(read, name);
    EXPECT_EQ(read.compression, 0x0070u);  // byte offset
    EXPECT_EQ(read.binaryId, 1);
    EXPECT_EQ(read.elementSize, 4u);
    EXPECT_EQ(read.elementSigned, 1);
    EXPECT_EQ(read.byteOrder, "little_endian");
    EXPECT_EQ(read.elements, static_cast<std::size_t>(c.w) * c.h);
    EXPECT_EQ(read.fastest, static_cast<std::size_t>(c.w));
    EXPECT_EQ(read.second, static_cast<std::size_t>(c.h));
    // A third dimension of 0 marks the array as two-dimensional.
    EXPECT_EQ(read.third, 0u);
    EXPECT_EQ(read.pixels, image.pixels);
  }
  // Only the file itself remains: no temporary file beside it.
  EXPECT_EQ(listDir(dir / "run"), std::vector<std::string>{"out_007.cbf"});
}

TEST(WriteCbf, ReplacesAnOlderFileAndKeepsUsualPermissions) {
  TempDir dir;
  const std::string name = dir / "same.cbf";
  writeCbf(name, imageOf(10, 10, 0));
  writeCbf(name, imageOf(10, 10, 1000));
  EXPECT_EQ(readCbf(name).pixels, imageOf(10, 10, 1000).pixels);
  struct stat info {};
  ASSERT_EQ(stat(name.c_str(), &info), 0);
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // file must have mode 0644; a file left with the private 0600 of mkstemp would fail here.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(WriteCbf, AnImageWithoutPixels) {
  TempDir dir;
  writeCbf(dir / "empty.cbf", Image<int32_t>::fromPixels({}, 0, 0));
  EXPECT_TRUE(fileExists(dir / "empty.cbf"));
}

TEST(WriteCbf, FailuresAreReportedAndLeaveNothingBehind) {
  TempDir dir;
  // A directory under the target's name cannot be replaced by a file, which makes the write fail
  // although its folder exists.
  std::filesystem::create_directory(dir / "taken.cbf");
  writeCbf(dir / "keep.cbf", imageOf(4, 4, 9));
  const std::string missing = dir / "absent/out.cbf";
  EXPECT_EQ(captureFailure(missing, imageOf(4, 4, 0)),
            "*** Error: Cannot write CBF file " + missing + ": No such file or directory\n");
  const std::string taken = dir / "taken.cbf";
  // Only the start of the line is compared, leaving the reason given after the name open.
  EXPECT_TRUE(captureFailure(taken, imageOf(4, 4, 0))
                  .starts_with("*** Error: Cannot write CBF file " + taken));
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"keep.cbf", "taken.cbf"}));
  EXPECT_TRUE(listDir(dir / "taken.cbf").empty());
}

// CBFlib would keep its binary sections in folders it makes under $HOME.
TEST(WriteCbf, NeedsNoHomeAndLeavesNothingThere) {
  TempDir dir;
  const char* saved = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned. The test
  // then covers a HOME that is an empty folder, one that is unset and one that names a folder that
  // does not exist.
  const std::string savedHome = saved ? saved : "";
  std::filesystem::create_directory(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  writeCbf(dir / "a.cbf", imageOf(64, 64, 5));
  EXPECT_TRUE(listDir(dir / "home").empty());
  unsetenv("HOME");
  writeCbf(dir / "b.cbf", imageOf(64, 64, 5));
  setenv("HOME", (dir / "nowhere").c_str(), 1);
  writeCbf(dir / "c.cbf", imageOf(64, 64, 5));
  EXPECT_FALSE(fileExists(dir / "nowhere"));
  if (saved) setenv("HOME", savedHome.c_str(), 1);
  EXPECT_EQ(readCbf(dir / "c.cbf").pixels, imageOf(64, 64, 5).pixels);
}

// CBFlib reads back only data block names of at most 75 characters without blanks
// or control characters; every other name falls back to the file's base name.
TEST(CifBlockName, KeepsValidNamesAndMendsTheRest) {
  const std::string name75 = "run/" + std::string(67, 'x') + ".cbf";
  const std::string longPath = std::string(60, 'd') + "/" + std::string(60, 'b') + "_1.cbf";
  struct Case {
    std::string file;
    std::string block;
  };
  // name75 has 4 + 67 + 4 = 75 characters and is just kept. longPath has 127 and falls back to its
  // base name. A base name that is itself too long is shortened before its extension: 71 + 4
  // characters make 75 again. Blanks and control characters become underscores, one for one, so
  // the 0x7f before "_1" leaves two in a row.
  const Case cases[] = {
      {"out_001.cbf", "out_001.cbf"},
      {"run/out_007.cbf", "run/out_007.cbf"},
      {name75, name75},
      {longPath, std::string(60, 'b') + "_1.cbf"},
      {"my run/a b_1.cbf", "a_b_1.cbf"},
      {"tab\tname\x7f_1.cbf", "tab_name__1.cbf"},
      {"/d/" + std::string(80, 'z') + ".cbf", std::string(71, 'z') + ".cbf"},
  };
  for (const Case& c : cases) EXPECT_EQ(cifBlockName(c.file), c.block) << c.file;
}

// CBFlib 0.9.7's byte-offset compressor overruns its buffer when nearly every delta
// of the first 4/7 of the values needs its 7-byte code; checked against valgrind on
// the library itself for random, alternating and front-loaded arrays.
TEST(ByteOffsetOverrun, FollowsTheCompressorsBufferArithmetic) {
  const auto steep = [](std::size_t n, std::size_t steepCount) {
    std::vector<int32_t> v(n, 0);
    // Neighbours differ by 2^21, far outside 16 bits, so each delta takes the long form: 1 marker
    // byte, 2 more and the 4-byte difference, 7 in all.
    for (std::size_t i = 0; i < steepCount && i < n; ++i) v[i] = (i % 2) ? (1 << 20) : -(1 << 20);
    return v;
  };
  // 1024 values: a 4096-byte buffer, and the first loop covers 586 of them; 586
  // 7-byte codes make 4102 bytes.
  EXPECT_TRUE(overrunsByteOffsetBuffer(steep(1024, 586).data(), 1024));
  // 584 steep values take 4088 bytes, the drop back to 0 another 7 and the last value 1, which is
  // exactly the 4096 bytes of the buffer. One steep value more would pass it.
  EXPECT_FALSE(overrunsByteOffsetBuffer(steep(1024, 584).data(), 1024));
  EXPECT_TRUE(overrunsByteOffsetBuffer(steep(266256, 266256).data(), 266256));
  // Steep values after the first loop make the compressor grow its buffer in time.
  std::vector<int32_t> late(266256, 0);
  // The first loop covers about 152000 of the 266256 values, here all zeros of one byte each, so
  // the steep part starts well behind it.
  for (std::size_t i = 200000; i < late.size(); ++i) late[i] = (i % 2) ? (1 << 20) : -(1 << 20);
  EXPECT_FALSE(overrunsByteOffsetBuffer(late.data(), late.size()));
  // Detector data and small images are far from it.
  EXPECT_FALSE(overrunsByteOffsetBuffer(imageOf(516, 516, 100).pixels.data(), 516 * 516));
  EXPECT_FALSE(overrunsByteOffsetBuffer(steep(7, 7).data(), 7));
  EXPECT_FALSE(overrunsByteOffsetBuffer(nullptr, 0));
}

TEST(WriteCbf, RefusesAnImageTheCompressorWouldOverrun) {
  TempDir dir;
  std::vector<int32_t> px(32 * 32);
  // The deltas of 140 million still fit 32 bits but need 7-byte codes throughout, and 1024 values
  // are the size worked out in the test above.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = (i % 2) ? 70000 * 1000 : -70000 * 1000;
  const std::string out = captureFailure(dir / "steep.cbf", Image<int32_t>::fromPixels(px, 32, 32));
  EXPECT_EQ(out, "*** Error: Cannot write CBF file " + (dir / "steep.cbf") +
                     ": its values change too steeply for CBFlib's byte-offset compressor\n");
  // The refusal must leave neither the target nor a temporary file.
  EXPECT_TRUE(listDir(dir.path()).empty());
}
