// SPDX-License-Identifier: BSD-3-Clause
// Series runs of the real program over generated frames in temporary directories.

#include <gtest/gtest.h>

#include <filesystem>

#include "cbf/cbf_writer.h"
#include "image/image.h"
#include "sample_series.h"
#include "support/cbf_read.h"
#include "support/reference.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

// Runs the program over generated frames in a temporary directory and checks the CBF files it
// leaves there and the report it prints. Expected pixels come from referenceExpansion, which works
// independently of the program, and expectedSum adds those images up for a group. The remaining
// tests remove, shorten or resize single frames to see which groups fail and what is then
// reported. A run needs its frames in place first, because the program works in that same
// directory.
std::vector<std::string> cbfFiles(const std::string& dir) {
  std::vector<std::string> names;
  // The input frames lie beside the output, so the listing has to be filtered by extension.
  for (const std::string& n : listDir(dir))
    if (n.ends_with(".cbf")) names.push_back(n);
  return names;
}

// The expected group image: the frames expanded and added.
std::vector<int32_t> expectedSum(std::initializer_list<uint32_t> frames, int16_t s) {
  std::vector<int32_t> sum;
  for (const uint32_t f : frames) {
    const ReferenceImage image = referenceExpansion(sampleFrame({}, f), 512, 512, s);
    // The first frame fixes the size of the sum; the later expansions have the same 512 x 512
    // read-out and so match it index by index.
    if (sum.empty()) sum.assign(image.pixels.size(), 0);
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += image.pixels[i];
  }
  return sum;
}

}  // namespace

TEST(SeriesRun, EachFrameBecomesItsNumberedFile) {
  TempDir dir;
  makeSeries(dir.path(), 1, 12);
  // Verbose output must not alter names or pixels. Both passes write to one directory, so the
  // second must still leave exactly twelve CBF files.
  for (const bool verbose : {false, true}) {
    std::vector<std::string> args = {"-c", "1:12", "-o", "out"};
    if (verbose) args.push_back("-v");
    const ProgramRun run = runVexlar(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> expected;
    for (int i = 1; i <= 12; ++i)
      expected.push_back((i < 10 ? "out_0" : "out_") + std::to_string(i) + ".cbf");
    EXPECT_EQ(cbfFiles(dir.path()), expected);
    for (uint32_t f = 1; f <= 12; ++f) {
      const std::string name = expected[f - 1];
      const CbfContents c = readCbf(dir / name);
      // The data block is named after the whole file name, extension included.
      EXPECT_EQ(c.blockName, name);
      expectFixedHeader(c, dir / name);
      EXPECT_EQ(c.fastest, 516u);
      EXPECT_EQ(c.second, 516u);
      EXPECT_EQ(c.pixels, expectedSum({f}, 3)) << name;
    }
  }
}

TEST(SeriesRun, GroupsAreSummedAndReadPastTheLastFrame) {
  TempDir dir;
  makeSeries(dir.path(), 1, 12);
  // Groups start at 1, 4, 7 and 10. The last one starts inside the range and so also takes frames
  // 11 and 12, which lie beyond its end. Files are numbered by group, not by first frame.
  const ProgramRun run = runVexlar({"-c", "1:10", "-s", "3", "-o", "sum", "-X", "2"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(cbfFiles(dir.path()),
            (std::vector<std::string>{"sum_01.cbf", "sum_02.cbf", "sum_03.cbf", "sum_04.cbf"}));
  EXPECT_EQ(readCbf(dir / "sum_01.cbf").pixels, expectedSum({1, 2, 3}, 2));
  EXPECT_EQ(readCbf(dir / "sum_02.cbf").pixels, expectedSum({4, 5, 6}, 2));
  EXPECT_EQ(readCbf(dir / "sum_03.cbf").pixels, expectedSum({7, 8, 9}, 2));
  EXPECT_EQ(readCbf(dir / "sum_04.cbf").pixels, expectedSum({10, 11, 12}, 2));
}

TEST(SeriesRun, AGroupWithAMissingOrBadFrameIsAbandoned) {
  TempDir dir;
  // Frame 12 is not generated; its group already fails at frame 11.
  makeSeries(dir.path(), 1, 11);
  std::filesystem::remove(dir / "frame_value_5.bin");
  writeBytes(dir / "frame_value_8.bin", {0, 0, 0});
  // Frame 10 is 256 x 256 while 11 is 512 x 512.
  writeRaw(dir / "frame_value_10.bin", std::vector<uint16_t>(256 * 256, 1), 256, 256);
  const ProgramRun run = runVexlar({"-c", "1:12", "-s", "3", "-o", "g", "-v"}, dir.path());
  // Abandoned groups leave the exit status at 0 and show up only in the printed report.
  ASSERT_EQ(run.status, 0) << run.err;
  // Groups 4-6 (missing 5), 7-9 (short 8), 10-12 (sizes differ) fail.
  EXPECT_EQ(cbfFiles(dir.path()), std::vector<std::string>{"g_01.cbf"});
  EXPECT_NE(run.out.find("*** Error: File ./frame_value_8.bin ends inside its 15-byte header\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("*** Error: Frame ./frame_value_11.bin is 512 x 512 pixels, unlike "
                         "./frame_value_10.bin (256 x 256)\n"),
            std::string::npos)
      << run.out;
  // DATA_RANGE counts the four groups, while the list names each failed group by its first frame:
  // 4, 7 and 10.
  EXPECT_TRUE(
      run.out.ends_with("DATA_RANGE= 1 4\nMissing or ill-converted file numbers: \n"
                        "4 4-4\n7-7\n10-10\n\n"))
      << run.out;
}

// Only frames that went into a group image count for the beam position: a frame
// refused for its size does not, the frames of its group read before it do.
TEST(SeriesRun, ARefusedFrameHasNoSayInTheBeamPosition) {
  TempDir dir;
  const auto brightAt = [](uint16_t w, uint16_t h, uint32_t x, uint32_t y) {
    std::vector<uint16_t> v(std::size_t{w} * h, 5);
    // One pixel far above a flat background of 5 makes the brightest position unambiguous.
    v[std::size_t{y} * w + x] = 9000;
    return v;
  };
  // Groups (1, 2), (3, 4), (5, 6); frame 2 is smaller and bright elsewhere.
  for (const int n : {1, 3, 4})
    writeRaw(dir / ("frame_value_" + std::to_string(n) + ".bin"), brightAt(512, 512, 100, 100), 512,
             512);
  for (const int n : {5, 6})
    writeRaw(dir / ("frame_value_" + std::to_string(n) + ".bin"), brightAt(512, 512, 300, 300), 512,
             512);
  writeRaw(dir / "frame_value_2.bin", brightAt(400, 400, 390, 390), 400, 400);
  const ProgramRun run = runVexlar({"-c", "1:6", "-s", "2", "-o", "b", "-v"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Median of 100, 100, 100, 300, 300; with the refused frame's 390 it would be 300.
  EXPECT_NE(run.out.find(" FS ! 100 100\n"), std::string::npos) << run.out;
}

TEST(SeriesRun, FrameNumbersWrapAfter65535) {
  TempDir dir;
  makeSeries(dir.path(), 65535, 65535, 1, 8, 8);
  makeSeries(dir.path(), 0, 0, 1, 8, 8);
  // The range holds one number but the group needs two frames, so the second is 65535 + 1, which
  // wraps to 0 in 16 bits.
  const ProgramRun run = runVexlar({"-c", "65535:65535", "-s", "2", "-o", "w"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Seed and size must repeat those given to makeSeries, or the values would not be the ones on
  // disk.
  const std::vector<uint16_t> a = sampleFrame({1, 8, 8}, 65535);
  const std::vector<uint16_t> b = sampleFrame({1, 8, 8}, 0);
  const CbfContents c = readCbf(dir / "w_65535.cbf");
  ASSERT_EQ(c.pixels.size(), 64u);
  // An 8 x 8 frame has no long lines, so each pixel is just the divisor 3 times the sum of both
  // frames.
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(c.pixels[i], 3 * (a[i] + b[i]));
}
