// SPDX-License-Identifier: BSD-3-Clause
#include "input/raw_frame.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <thread>

#include "errors/exceptions.h"
#include "support/temp_dir.h"

namespace {

struct Read {
  RawFrame frame;
  uint64_t maxIndex = 99;
  std::string out;
};

Read readCapturing(const std::string& path, bool verbose, ByteOrder order = ByteOrder::host) {
  Read r;
  testing::internal::CaptureStdout();
  try {
    readRawFrame(path, verbose, r.maxIndex, r.frame, order);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

}  // namespace

TEST(ReadRawFrame, TakesTheLowHalvesOfTheDimensionFields) {
  TempDir dir;
  std::vector<unsigned char> bytes = rawFileBytes(std::vector<uint16_t>(511 * 3), 511, 3);
  // The upper halves of both 4-byte fields are not part of the dimensions.
  bytes[7] = bytes[8] = bytes[11] = bytes[12] = 0x7F;
  writeBytes(dir / "f.bin", bytes);
  const Read r = readCapturing(dir / "f.bin", false);
  EXPECT_EQ(r.frame.width, 511);
  EXPECT_EQ(r.frame.height, 3);
  EXPECT_EQ(r.frame.values.size(), 511u * 3);
  EXPECT_EQ(r.maxIndex, 0u);
  EXPECT_EQ(r.out, "");
}

TEST(ReadRawFrame, ValuesAreBigEndianAndAnOddLastByteIsDropped) {
  TempDir dir;
  std::vector<unsigned char> bytes = rawFileBytes({0x0102, 0xFFFE, 0x0A0A, 7}, 2, 2);
  bytes.push_back(0x55);
  // A header byte 0x0A (a line feed) is an ordinary byte of a fixed 15-byte block.
  bytes[3] = 0x0A;
  writeBytes(dir / "f.bin", bytes);
  const Read r = readCapturing(dir / "f.bin", false);
  EXPECT_EQ(r.frame.values, (std::vector<uint16_t>{0x0102, 0xFFFE, 0x0A0A, 7}));
}

// Bytes after the declared values are ignored: they are not read, and a bright
// value among them is no pixel of the frame.
TEST(ReadRawFrame, ReadsOnlyTheDeclaredValues) {
  TempDir dir;
  writeRaw(dir / "f.bin", {1, 2, 3, 4, 9000}, 2, 2);
  const Read r = readCapturing(dir / "f.bin", true);
  EXPECT_EQ(r.frame.values, (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(r.maxIndex, 3u);
}

TEST(ReadRawFrame, VerboseReportsTheFirstBrightestPixel) {
  TempDir dir;
  std::vector<uint16_t> values(512 * 4, 10);
  values[1030] = 4000;
  values[1500] = 4000;
  writeRaw(dir / "f.bin", values, 512, 4);
  const Read r = readCapturing(dir / "f.bin", true);
  EXPECT_EQ(r.maxIndex, 1030u);
  EXPECT_EQ(r.out, "Maximum value: 4000 at position (6/2) for " + (dir / "f.bin") + "\n");

  const Read quiet = readCapturing(dir / "f.bin", false);
  EXPECT_EQ(quiet.maxIndex, 0u);
  EXPECT_EQ(quiet.out, "");
}

// Values kept in the file's byte order are the same frame: the brightest pixel is
// the brightest count (256 over 255, although 0x0001 is below 0xFF00 as stored).
TEST(ReadRawFrame, KeepsTheFileByteOrderWhenAsked) {
  TempDir dir;
  std::vector<uint16_t> values(512 * 4, 255);
  values[1030] = 256;
  writeRaw(dir / "f.bin", values, 512, 4);
  const Read host = readCapturing(dir / "f.bin", true);
  const Read file = readCapturing(dir / "f.bin", true, ByteOrder::bigEndian);
  EXPECT_EQ(file.frame.order, ByteOrder::bigEndian);
  EXPECT_EQ(file.out, host.out);
  EXPECT_EQ(file.maxIndex, 1030u);
  ASSERT_EQ(file.frame.values.size(), values.size());
  EXPECT_EQ(file.frame.values[0], std::endian::native == std::endian::little ? 0xFF00 : 255);
  EXPECT_EQ(host.frame.order, ByteOrder::host);
  EXPECT_EQ(host.frame.values, values);
}

TEST(ReadRawFrame, MissingFilesAndDirectoriesCannotBeOpened) {
  TempDir dir;
  std::filesystem::create_directory(dir / "frame.bin");
  for (const std::string& path : {dir / "absent.bin", dir / "frame.bin"}) {
    try {
      (void)readCapturing(path, false);
      ADD_FAILURE() << path;
    } catch (const myExcepts::FileMissing& e) {
      EXPECT_EQ(e.message, path);
    }
  }
}

TEST(ReadRawFrame, RejectsFilesHoldingNoCompleteFrame) {
  TempDir dir;
  const std::vector<unsigned char> good = rawFileBytes(std::vector<uint16_t>(6, 1), 3, 2);
  struct Case {
    std::vector<unsigned char> bytes;
    std::string line;
  };
  std::vector<Case> cases;
  for (std::size_t n = 0; n < 15; ++n)
    cases.push_back(
        {{good.begin(), good.begin() + static_cast<long>(n)}, "ends inside its 15-byte header"});
  cases.push_back({rawFileBytes({1, 2}, 0, 0), "declares an empty frame of 0 x 0 pixels"});
  cases.push_back({rawFileBytes({1, 2}, 0, 2), "declares an empty frame of 0 x 2 pixels"});
  cases.push_back(
      {{good.begin(), good.end() - 1}, "holds 5 of the 6 pixel values its header declares"});
  // Widened, 65535 x 65535 would be 4.3 G pixels; 45980 x 45980 (46340 x 46340
  // widened) just fits.
  cases.push_back({rawFileBytes({1}, 65535, 65535),
                   "declares 65535 x 65535 pixels, more than the 2147483647 of one CBF image "
                   "once widened"});
  cases.push_back({rawFileBytes({1}, 45982, 45980),
                   "declares 45982 x 45980 pixels, more than the 2147483647 of one CBF image "
                   "once widened"});
  cases.push_back({rawFileBytes({1}, 45980, 45980),
                   "holds 1 of the 2114160400 pixel values its header declares"});
  for (const Case& c : cases) {
    writeBytes(dir / "f.bin", c.bytes);
    testing::internal::CaptureStdout();
    try {
      uint64_t maxIndex = 0;
      (void)readRawFrame(dir / "f.bin", true, maxIndex);
      testing::internal::GetCapturedStdout();
      ADD_FAILURE() << c.line;
    } catch (const myExcepts::BadFrame& e) {
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                "*** Error: File " + (dir / "f.bin") + " " + c.line + "\n");
      EXPECT_EQ(e.message, dir / "f.bin");
    }
  }
}

// A pipe has no size to go by and may never end: it is read up to the declared size.
TEST(ReadRawFrame, APipeIsReadUpToTheDeclaredSize) {
  TempDir dir;
  const std::string path = dir / "pipe.bin";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::vector<uint16_t> values(8 * 8 + 50, 7);
  const std::vector<unsigned char> bytes = rawFileBytes(values, 8, 8);
  std::thread writer([&] {
    const int fd = open(path.c_str(), O_WRONLY);
    // Small enough for the pipe's buffer: the write completes without a reader.
    if (fd >= 0 && write(fd, bytes.data(), bytes.size()) >= 0) close(fd);
  });
  uint64_t maxIndex = 0;
  const RawFrame frame = readRawFrame(path, false, maxIndex);
  writer.join();
  EXPECT_EQ(frame.width, 8);
  EXPECT_EQ(frame.values, std::vector<uint16_t>(64, 7));
}
