// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "series/frame_series.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

// Pins the text of the closing report and the beam offsets in it. missingList calls reportMissing
// directly with chosen flags, indexed by frame number. seriesOfSize lets a series read one real
// frame first, because beamOffset depends on the read-out size that reading leaves behind. The
// Report tests run the whole program and compare the end of its output. GoogleTest allows one
// capture of standard output at a time, so each must be collected before the next begins.
std::string missingList(uint16_t first, uint16_t last, std::initializer_list<int> failed) {
  std::vector<bool> converted(last + 1u, true);
  for (const int f : failed) converted[f] = false;
  const FrameSeries series("./", "out", "frame_value_", first, last, true);
  testing::internal::CaptureStdout();
  series.reportMissing(converted);
  return testing::internal::GetCapturedStdout();
}

// The series' read-out size is that of the last frame it read; make it read one.
FrameSeries seriesOfSize(const TempDir& dir, uint16_t w, uint16_t h) {
  writeRaw(dir / "frame_value_1.bin", std::vector<uint16_t>(std::size_t{w} * h), w, h);
  FrameSeries series(dir.path(), "out", "frame_value_", 1, 1, false);
  testing::internal::CaptureStdout();
  series.run(1, 3);
  // Ends the capture and drops the text, so that the calling test can start its own.
  testing::internal::GetCapturedStdout();
  return series;
}

}  // namespace

TEST(ReportMissing, ListsRunsOfFailedNumbers) {
  const std::string header = "Missing or ill-converted file numbers: \n";
  // Neighbouring failures merge into one run, 3-4, and the first failed number is also printed on
  // its own ahead of the first run.
  EXPECT_EQ(missingList(1, 10, {3, 4, 7}), header + "3 3-4\n7-7\n\n");
  EXPECT_EQ(missingList(1, 10, {9, 10}), header + "9 9-10\n");
  EXPECT_EQ(missingList(1, 10, {9}), header + "9 9-9\n");
  EXPECT_EQ(missingList(1, 10, {4}), header + "4 4-4\n\n");
  EXPECT_EQ(missingList(1, 10, {2, 10}), header + "2 2-2\n10\n");
  EXPECT_EQ(missingList(1, 10, {10}), "");
  EXPECT_EQ(missingList(1, 10, {}), "");
  EXPECT_EQ(missingList(5, 5, {5}), "");
}

TEST(BeamOffset, CorrectsForTheLongPixelsBetweenPositionAndCentre) {
  TempDir dir;
  const FrameSeries quad = seriesOfSize(dir, 512, 512);
  struct Case {
    uint16_t x;
    float mm;
  };
  // Offsets are pixels from centre 256 plus a correction, times 0.055 mm: 260 gives 4 + 4 = 8, so
  // 0.44, and 1 gives -255 + 4 = -251, so -13.805. Column 0 comes out at -258 pixels, a correction
  // of -2.
  const Case columns[] = {{260, 0.44f}, {256, 0.22f}, {255, 0.165f}, {1, -13.805f}, {0, -14.19f}};
  for (auto [x, mm] : columns) EXPECT_FLOAT_EQ(quad.beamOffset(x, 256).first, mm) << x;

  const FrameSeries large = seriesOfSize(dir, 1024, 1024);
  // At the same position of a square frame the two axes differ, so x and y cannot be exchanged
  // here.
  EXPECT_FLOAT_EQ(large.beamOffset(1023, 1023).first, 38.4675f);
  EXPECT_FLOAT_EQ(large.beamOffset(1023, 1023).second, 31.23f);
}

TEST(BeamOffset, PositionsOutsideTheKnownBlocksAreAnError) {
  TempDir dir;
  const FrameSeries wide = seriesOfSize(dir, 2048, 512);
  testing::internal::CaptureStdout();
  // Column 1600 lies 576 pixels right of the centre at 1024, which is the detx in the message.
  EXPECT_THROW((void)wide.beamOffset(1600, 256), std::runtime_error);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "*** Error: Unknown Detector dimensions with detx = 576,width = 2048 and offset = 2.\n");
  // seriesOfSize captures output itself, so it has to run after the previous capture was
  // collected.
  const FrameSeries tall = seriesOfSize(dir, 512, 2048);
  testing::internal::CaptureStdout();
  EXPECT_THROW((void)tall.beamOffset(256, 1600), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "*** Error: Unknown Detector dimensions.\n");
}

TEST(Report, MedianOfTheBrightestPixelsAndTheDataRange) {
  TempDir dir;
  // Brightest columns 250, 260, 262, 300 (rows 10, 20, 30, 40): the upper middle wins.
  const int columns[] = {250, 260, 262, 300};
  for (int i = 0; i < 4; ++i) {
    std::vector<uint16_t> values(512 * 512, 1);
    // Rows rise together with columns, so both medians fall on the same frame, the third: column
    // 262, row 30.
    values[(10 + 10 * i) * 512 + columns[i]] = 900;
    writeRaw(dir / ("frame_value_" + std::to_string(i + 1) + ".bin"), values, 512, 512);
  }
  const ProgramRun run = runVexlar({"-c", "1:4", "-o", "out", "-v"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Column 262: d = 6, + 4 = 10 -> 0.55 mm; row 30: d = -226, + 4 -> -12.21 mm.
  EXPECT_TRUE(
      run.out.ends_with("INCIDENT_BEAM_DIRECTION=0.55 -12.21 FS ! 262 30\nDATA_RANGE= 1 4\n"))
      << run.out;

  std::filesystem::remove(dir / "frame_value_4.bin");
  const ProgramRun three = runVexlar({"-c", "1:3", "-o", "out", "-v"}, dir.path());
  // With three frames the middle is unique: 260 of 250, 260, 262, and row 20.
  EXPECT_NE(three.out.find("FS ! 260 20\n"), std::string::npos) << three.out;
}

TEST(Report, NoFrameReadLeavesOutTheBeamLine) {
  TempDir dir;
  // The directory is empty, so the groups starting at 1, 4, 7 and 10 all fail, yet the program
  // exits with 0.
  const ProgramRun run = runVexlar({"-c", "1:10", "-s", "3", "-o", "out", "-v"}, dir.path());
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(
      run.out.ends_with("    summing 3 images\nDATA_RANGE= 1 4\n"
                        "Missing or ill-converted file numbers: \n1 1-1\n4-4\n7-7\n10\n"))
      << run.out;
}
