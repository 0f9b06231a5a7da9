// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx/nxmx_series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "errors/exceptions.h"
#include "nxmx/nxmx_options.h"

namespace {

// The angles of frames taken from the description: a run may start anywhere in the
// described raw range, sum any number of frames, and turn either way (a backward
// turn rises from the negated start, about the reversed axis).
struct AngleCase {
  // The angle at which raw frame rawFirst begins, not the first frame written: the second row
  // starts at 10.0, and first 5 lies 4 raw frames on, so its first angle is 10.0 + 4 x 0.5 = 12.0.
  double start;
  double oscillation;
  uint32_t rawFirst;
  uint32_t first;
  // Frames after summing, each taking sum raw frames: 2 frames of 3 at 0.25 are 0.75 wide.
  uint32_t frames;
  uint32_t sum;
  std::vector<double> starts;
  std::vector<double> ends;
};
// In the last row the turn is backward: the negated start 3.0 plus 2 raw frames of 0.5 gives 4.0.
const AngleCase kAngles[] = {
    {0.0, 0.25, 1, 1, 3, 1, {0.0, 0.25, 0.5}, {0.25, 0.5, 0.75}},
    {10.0, 0.5, 1, 5, 2, 1, {12.0, 12.5}, {12.5, 13.0}},
    {0.0, 0.25, 1, 1, 2, 3, {0.0, 0.75}, {0.75, 1.5}},
    {5.0, -0.1, 100, 100, 2, 2, {-5.0, -4.8}, {-4.8, -4.6}},
    {-3.0, -0.5, 1, 3, 2, 1, {4.0, 4.5}, {4.5, 5.0}},
};

// Takes args by value, so putting the program name in front leaves the caller's list as it was. A
// refused line leaves here as the exception the constructor throws.
NxmxOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "vexlar-nxmx");
  return NxmxOptions(static_cast<int>(args.size()), args.data());
}

struct BadLine {
  std::vector<const char*> args;
  const char* says;
  // False asks that the usage text be absent, not merely that it go unchecked.
  bool usage = true;  // a bad range, as in vexlar, prints its three lines only
};

}  // namespace

TEST(ForwardRotation, TurnsABackwardStageAboutTheReversedAxis) {
  ExperimentDescription d;
  d.axis = {0.6, 0.8, 0.0};
  d.start = 12.5;
  d.oscillation = 0.25;
  ForwardRotation turn = forwardRotation(d);
  EXPECT_EQ(turn.axis, d.axis);
  EXPECT_EQ(turn.start, 12.5);
  EXPECT_EQ(turn.oscillation, 0.25);
  d.oscillation = -0.25;
  turn = forwardRotation(d);
  EXPECT_EQ(turn.axis, (std::array<double, 3>{-0.6, -0.8, 0.0}));
  // Negating 0.0 gives -0.0, which compares equal to 0.0, so the comparison of the arrays above
  // would let it pass; the sign bit tells them apart.
  EXPECT_FALSE(std::signbit(turn.axis[2]));
  // A turn by 12.5 about an axis is a turn by -12.5 about its reverse, so start and step change
  // sign together with the axis.
  EXPECT_EQ(turn.start, -12.5);
  EXPECT_EQ(turn.oscillation, 0.25);
}

TEST(ScanAngles, EachFrameTurnsFromItsFirstRawFrame) {
  for (const AngleCase& c : kAngles) {
    ExperimentDescription d;
    d.start = c.start;
    d.oscillation = c.oscillation;
    d.rawFirst = c.rawFirst;
    const ScanAngles angles = scanAngles(d, c.first, c.frames, c.sum);
    // Stops here on a wrong count, since the loop below indexes the result by the expected length.
    ASSERT_EQ(angles.start.size(), c.starts.size());
    for (std::size_t k = 0; k < c.starts.size(); ++k) {
      // Steps such as 0.1 have no exact binary form, so the angles are compared within a
      // tolerance.
      EXPECT_NEAR(angles.start[k], c.starts[k], 1e-12) << c.first << " frame " << k;
      EXPECT_NEAR(angles.end[k], c.ends[k], 1e-12) << c.first << " frame " << k;
    }
  }
}

// The counts at which a file's counters saturate, and the saturation_value that
// puts a pixel at the cap above the top every dxtbx reads from it; 0 where no
// positive 32-bit value lies below the cap.
struct SaturationCase {
  // A double, since the cap may be fractional, infinite or not a number.
  double saturated;
  int64_t value;
};
// The result lies strictly below the cap: 11810 gives 11809, and 11809.5 gives 11809 as well.
// 0x1p31 still gives the largest 32-bit value, while one more would need 2147483648 and gives 0.
// 1e19 is beyond even a 64-bit signed integer, so the range has to be checked before any
// conversion.
const SaturationCase kSaturations[] = {
    {11810, 11809},
    {11810.0 * 3, 35429},
    {11810.0 * 65535, 773968349},
    {11809.5, 11809},
    {2, 1},
    {1.5, 1},
    {0x1p31, 2147483647},
    {1, 0},
    {0.3, 0},
    {0, 0},
    {-11810, 0},
    {0x1p31 + 1, 0},
    {1e19, 0},
    {std::numeric_limits<double>::infinity(), 0},
    {std::numeric_limits<double>::quiet_NaN(), 0},
};

TEST(SaturationValue, IsTheLargestIntegerBelowTheCap) {
  for (auto [saturated, value] : kSaturations)
    EXPECT_EQ(saturationValue(saturated), value) << saturated;
}

TEST(IsoTime, UtcToTheMillisecond) {
  EXPECT_EQ(isoTime({0, 0}), "1970-01-01T00:00:00.000Z");
  // The nanoseconds are cut, not rounded: 123999999 gives .123, never .124.
  EXPECT_EQ(isoTime({1798035398, 123999999}), "2026-12-23T14:16:38.123Z");
  // A leap day in a century year, and 5 ms, which must be padded to three digits.
  EXPECT_EQ(isoTime({951782400, 5000000}), "2000-02-29T00:00:00.005Z");
}

TEST(NxmxOptions, DefaultsLeaveRangeAndSumToTheDescription) {
  const NxmxOptions o = parse({"-e", "d.json", "-o", "out.nxs"});
  EXPECT_EQ(o.description, "d.json");
  EXPECT_EQ(o.output, "out.nxs");
  // Empty means the option was not given, which the caller can tell from any value that was.
  EXPECT_FALSE(o.first.has_value());
  EXPECT_FALSE(o.sum.has_value());
  EXPECT_EQ(o.longPixelDivisor, 1);
  EXPECT_EQ(o.compression, Compression::bitshuffleLz4);
  EXPECT_EQ(o.dir, "./");
  EXPECT_EQ(o.root, "frame_value_");
  EXPECT_FALSE(o.verbose);
}

TEST(NxmxOptions, ReadsEveryOptionAsVexlarDoes) {
  // Mixes values joined to their option (-ed.json, -s2) with values in the next argument, and both
  // forms must read alike. -X 1 is the one divisor here that is accepted; the refused ones are in
  // the next test.
  const NxmxOptions o = parse({"-ed.json", "-o", "out.nxs", "-c", "3:9", "-s2", "-X", "1", "-d",
                               "raw", "-r", "run_", "-z", "deflate", "-v"});
  EXPECT_EQ(o.description, "d.json");
  EXPECT_EQ(o.first.value(), 3);
  EXPECT_EQ(o.last.value(), 9);
  EXPECT_EQ(o.sum.value(), 2);
  EXPECT_EQ(o.longPixelDivisor, 1);
  EXPECT_EQ(o.dir, "raw");
  EXPECT_EQ(o.root, "run_");
  EXPECT_EQ(o.compression, Compression::deflate);
  EXPECT_TRUE(o.verbose);
}

TEST(NxmxOptions, RefusesABadCommandLineWithItsLineAndTheUsage) {
  // Each line breaks one rule and is otherwise complete, so the expected text can come from no
  // other check. An empty argument counts as an operand, and --verbose is refused although -v is
  // known.
  const BadLine cases[] = {
      {{"-o", "out.nxs"}, "No experiment description"},
      {{"-e", "d.json"}, "Empty output filename"},
      {{"-e", "d.json", "-o", "x", "-z", "zstd"}, "Unknown compression zstd"},
      {{"-e", "d.json", "-o", "x", "-s", "0"}, "Cannot convert 0 to integer for summing"},
      {{"-e", "d.json", "-o", "x", "-X", "256"}, "for cross pixel correction"},
      {{"-e", "d.json", "-o", "x", "-X", "3"}, "-X 3 cannot be written to NXmx"},
      {{"-e", "d.json", "-o", "x", "-X2"}, "-X 2 cannot be written to NXmx"},
      {{"-e", "d.json", "-o", "x", "-X", "-1"}, "-X -1 cannot be written to NXmx"},
      {{"-e", "d.json", "-o", "x", "-X", "257"}, "-X 257 cannot be written to NXmx"},
      {{"-e", "d.json", "-o", "x", "-c", "9:3"}, "Inverted image range"},
      {{"-e", "d.json", "-o", "x", "-c", "nine"}, "Interpretation of nine", false},
      {{"-e", "d.json", "-o", "x", "-q"}, "Unknown option string -q"},
      {{"-e", "d.json", "-o"}, "Option -o needs a value"},
      {{"-e", "d.json", "-o", "x", "extra"}, "Unexpected operand \"extra\""},
      {{"-e", "d.json", "-o", "x", ""}, "Unexpected operand \"\""},
      {{"--verbose", "-e", "d.json", "-o", "x"}, "Unknown option string --verbose"},
  };
  for (const BadLine& c : cases) {
    // The explanation goes to standard output, not into the exception, so capture starts before
    // the parse and is ended in every round; a second capture cannot start while one is open.
    testing::internal::CaptureStdout();
    EXPECT_THROW(parse(c.args), myExcepts::Usage) << c.says;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(c.says), std::string::npos) << printed;
    // Compares presence with c.usage, so usage text printed for a bad range fails too.
    EXPECT_EQ(printed.find("  * Usage: vexlar-nxmx") != std::string::npos, c.usage) << c.says;
  }
}

TEST(NxmxOptions, HelpAndVersionStopTheParsing) {
  using Request = NxmxOptions::Request;
  // A request wins over whatever follows it: "stray" and -q are never refused, and a lone -h needs
  // neither description nor output. In the last row --help is the value of -o, so the line is an
  // ordinary conversion.
  const std::pair<std::vector<const char*>, Request> cases[] = {
      {{"-h"}, Request::help},
      {{"-?"}, Request::help},
      {{"--help"}, Request::help},
      {{"-e", "d.json", "--help", "stray"}, Request::help},
      {{"--version"}, Request::version},
      {{"-o", "x", "--version", "-q"}, Request::version},
      {{"-e", "d.json", "-o", "--help"}, Request::convert},
  };
  for (const auto& [args, request] : cases) EXPECT_EQ(parse(args).request, request) << args[0];
}
