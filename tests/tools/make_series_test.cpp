// SPDX-License-Identifier: BSD-3-Clause
// vexlar-make-series's command line: GNU habits (--help, --version, stray operands
// and bad values refused with one line and status 2), its output directory made as
// mkdir -p would, every failure naming the file and the reason, and the same frames
// for the same settings as they have always been.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

// The program's working directory is the temporary one, so relative operands such as "raw" land
// inside it and the messages quote them in that short form.
ProgramRun makeSeriesIn(const TempDir& dir, const std::vector<std::string>& args) {
  return runProgram(makeSeriesBinary(), args, dir.path());
}

// FNV-1a over a file's bytes: enough to pin the frames the generator has always made.
uint64_t digest(const std::vector<unsigned char>& bytes) {
  // Each byte is mixed in by XOR before the multiplication, and the order matters to the result.
  // The product wraps modulo 2^64, as unsigned arithmetic does. Any change here invalidates all
  // the pinned digests below.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char byte : bytes) hash = (hash ^ byte) * 0x100000001b3ull;
  return hash;
}

// Ends the error output of a refused command line (status 2). Failures while writing (status 1)
// come without it.
const std::string kTry = "Try 'vexlar-make-series --help' for more information.\n";

}  // namespace

TEST(MakeSeriesCommandLine, HelpAndVersionGoToStandardOutput) {
  const TempDir dir;
  const ProgramRun help = makeSeriesIn(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  // Only the start of the usage text and the option names are fixed, so the wording between them
  // can change freely.
  EXPECT_TRUE(help.out.starts_with("usage: vexlar-make-series ")) << help.out;
  for (const char* option : {"-q, --quiet", "--crystal", "--truth", "--help", "--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  EXPECT_EQ(help.err, "");
  const ProgramRun version = makeSeriesIn(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vexlar-make-series (vexlar) 1.0\n");
  EXPECT_EQ(version.err, "");
  // Neither option may leave anything behind in the working directory.
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}

// The expected message is kept without the program's name in front and the hint after it; the test
// adds both.
struct Refusal {
  std::vector<std::string> args;
  const char* line;
};

TEST(MakeSeriesCommandLine, RefusesABadCommandLineInOneLineAndWritesNothing) {
  // The bounds are tried just outside the range: 0 and 65536 for a size, 65536 for a frame number.
  // A value that starts with a dash, as in "-s" "-1", is still taken as the option's value and
  // then refused. In this program -h is the height, so help has the long form only.
  const std::vector<Refusal> refusals = {
      {{"raw", "1", "3", "extra"}, "unexpected operand 'extra'"},
      {{"raw", "1"}, "missing operand: DIR FIRST LAST are needed"},
      {{}, "missing operand: DIR FIRST LAST are needed"},
      {{"--bogus", "raw", "1", "3"}, "unrecognized option '--bogus'"},
      {{"-k", "raw", "1", "3"}, "unrecognized option '-k'"},
      {{"-s", "x", "raw", "1", "3"}, "invalid value 'x' for option '-s'"},
      {{"-w", "0", "raw", "1", "3"}, "invalid value '0' for option '-w'"},
      {{"-h", "65536", "raw", "1", "3"}, "invalid value '65536' for option '-h'"},
      {{"--cell", "1,2,3", "raw", "1", "3"}, "invalid value '1,2,3' for option '--cell'"},
      {{"--laue", "p1", "raw", "1", "3"}, "invalid value 'p1' for option '--laue'"},
      {{"raw", "1", "-s"}, "option '-s' needs a value"},
      {{"raw", "1", "x"}, "invalid frame number 'x' (0 to 65535)"},
      {{"raw", "1", "65536"}, "invalid frame number '65536' (0 to 65535)"},
      {{"raw", "5", "3"}, "FIRST 5 is above LAST 3"},
      {{"", "1", "3"}, "DIR must not be empty"},
      {{"--crystal", "raw", "0", "3"}, "with --crystal, FIRST is at least 1"},
      {{"--crystal", "--oscillation", "0", "raw", "1", "3"},
       "--oscillation must be a number other than 0"},
      {{"--crystal", "--wavelength", "-1", "raw", "1", "3"}, "--wavelength must be above 0"},
      {{"--crystal", "--mosaicity", "-0.1", "raw", "1", "3"}, "--mosaicity must be above 0"},
      // Every number is the whole of its text, or refused.
      {{"-s", " 1", "raw", "1", "3"}, "invalid value ' 1' for option '-s'"},
      {{"-s", "-1", "raw", "1", "3"}, "invalid value '-1' for option '-s'"},
      {{"-w", "1 3", "raw", "1", "3"}, "invalid value '1 3' for option '-w'"},
      {{"-h", "512abc", "raw", "1", "3"}, "invalid value '512abc' for option '-h'"},
      {{"-w", "+512", "raw", "1", "3"}, "invalid value '+512' for option '-w'"},
      {{"raw", "1.5", "3"}, "invalid frame number '1.5' (0 to 65535)"},
      {{"raw", "1", " 3"}, "invalid frame number ' 3' (0 to 65535)"},
      {{"--crystal", "--mosaicity", "nan", "raw", "1", "3"},
       "invalid value 'nan' for option '--mosaicity'"},
      {{"--crystal", "--oscillation", " 0.25", "raw", "1", "3"},
       "invalid value ' 0.25' for option '--oscillation'"},
      {{"--crystal", "--axis", "1,0,0x1", "raw", "1", "3"},
       "invalid value '1,0,0x1' for option '--axis'"},
      {{"--crystal", "--distance", "1e999", "raw", "1", "3"},
       "invalid value '1e999' for option '--distance'"},
      {{"--crystal", "--distance", "0", "raw", "1", "3"}, "--distance must be above 0"},
      {{"--crystal", "--scale", "0", "raw", "1", "3"}, "--scale must be above 0"},
      {{"--crystal", "--error", "-0.1", "raw", "1", "3"}, "--error must be 0 or above"},
      {{"--structure-seed", "x", "raw", "1", "3"},
       "invalid value 'x' for option '--structure-seed'"},
  };
  for (const Refusal& refusal : refusals) {
    // A new directory for each case, so that files left by one refusal could not be blamed on
    // another.
    const TempDir dir;
    const ProgramRun run = makeSeriesIn(dir, refusal.args);
    EXPECT_EQ(run.status, 2) << refusal.line;
    // The whole error output is compared, so a second complaint about the same command line would
    // fail the test.
    EXPECT_EQ(run.err, "vexlar-make-series: " + std::string(refusal.line) + "\n" + kTry);
    EXPECT_EQ(run.out, "") << refusal.line;
    // Even "raw" must not exist, which means that all arguments are checked before the output
    // directory is made.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{}) << refusal.line;
  }
}

TEST(MakeSeriesOutput, MakesItsDirectoryAsMkdirP) {
  const TempDir dir;
  // None of the three levels exists beforehand.
  const ProgramRun run = makeSeriesIn(dir, {"new/deeper/raw", "1", "2"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // FIRST and LAST are both included. The exact list also shows that no temporary file stays next
  // to the frames.
  EXPECT_EQ(listDir(dir / "new/deeper/raw"),
            (std::vector<std::string>{"frame_value_1.bin", "frame_value_2.bin"}));
  // An existing directory is used as it is; -q is --quiet.
  EXPECT_EQ(makeSeriesIn(dir, {"-q", "new/deeper/raw", "3", "3"}).status, 0);
  // Two frames from the first run and one from the second, since FIRST equal to LAST is a series
  // of one; the earlier frames are kept.
  EXPECT_EQ(listDir(dir / "new/deeper/raw").size(), 3u);
}

struct WriteFailure {
  std::vector<std::string> args;
  const char* line;
};

// Runs each failing command in one shared directory prepared with obstacles, then looks at what
// the interrupted series left there.
TEST(MakeSeriesOutput, AFailureNamesTheFileAndTheReason) {
  const TempDir dir;
  // A regular file standing where a directory is needed, both as DIR itself and as its parent.
  writeBytes(dir / "plain", {'x'});
  // A directory bearing the name of frame 2 cannot be opened for writing, even by root, whom a
  // read-only file would not stop.
  std::filesystem::create_directories(dir / "taken/frame_value_2.bin");
  // DIR is created when missing, but the parent of the truth file is not, hence the failure for
  // "nowhere".
  const std::vector<WriteFailure> failures = {
      {{"plain", "1", "2"}, "cannot create directory plain: Not a directory"},
      {{"plain/raw", "1", "2"}, "cannot create directory plain/raw: Not a directory"},
      {{"taken", "1", "3"}, "cannot write taken/frame_value_2.bin: Is a directory"},
      {{"--crystal", "--truth", "nowhere/truth.json", "xtal", "1", "1"},
       "cannot write nowhere/truth.json: No such file or directory"},
  };
  for (const WriteFailure& failure : failures) {
    const ProgramRun run = makeSeriesIn(dir, failure.args);
    EXPECT_EQ(run.status, 1) << failure.line;
    // The command line itself was valid, so the hint kTry must not follow the message.
    EXPECT_EQ(run.err, "vexlar-make-series: " + std::string(failure.line) + "\n");
  }
  // The frames before the one that failed stay.
  EXPECT_TRUE(fileExists(dir / "taken/frame_value_1.bin"));
  // Frame 1 was written, frame 2 failed and frame 3 was never tried: the first failure ends the
  // series.
  EXPECT_FALSE(fileExists(dir / "taken/frame_value_3.bin"));
}

TEST(MakeSeriesOutput, AFullDiskIsReportedWithItsReason) {
  const TempDir dir;
  // The last argument limits each file to 10000 bytes. runProgram ignores SIGXFSZ by default, so
  // the write returns an error that the program can report; otherwise the signal would end it with
  // no message.
  const ProgramRun run = runProgram(makeSeriesBinary(), {"raw", "1", "2"}, dir.path(), 10000);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vexlar-make-series: cannot write raw/frame_value_1.bin: File too large\n");
}

// The file is given relative to the temporary directory and its digest is that of its whole
// contents.
struct PinnedFrame {
  std::vector<std::string> args;
  const char* file;
  uint64_t digest;
};

// Digests of what the generator wrote before its command line learnt GNU habits: the
// same settings must keep making the same frames, since tests and benchmarks rely on it.
TEST(MakeSeriesOutput, SameSettingsMakeTheSameFrames) {
  // The first and last rows share one digest although one asks for frames 2 to 3 and the other for
  // frame 2 alone with --quiet and "--": a frame depends on its number and settings, not on the
  // range it was made in. The truth row writes into "out", which exists only because the program
  // makes DIR before it writes the truth.
  const std::vector<PinnedFrame> pinned = {
      {{"-s", "5", "-w", "64", "-h", "48", "out", "2", "3"},
       "out/frame_value_2.bin",
       0xafb4f3d6579aae48ull},
      {{"-s", "5", "-w", "64", "-h", "48", "out", "2", "3"},
       "out/frame_value_3.bin",
       0x502de9f7cd581f90ull},
      {{"--crystal", "-s", "3", "-r", "x_", "out", "7", "7"}, "out/x_7.bin", 0x33793d87112e2ca8ull},
      {{"--crystal", "--truth", "out/t.json", "out", "1", "1"},
       "out/t.json",
       0x6bfd69030263afe7ull},
      {{"--quiet", "-s", "5", "-w", "64", "-h", "48", "--", "out", "2", "2"},
       "out/frame_value_2.bin",
       0xafb4f3d6579aae48ull},
  };
  for (const PinnedFrame& frame : pinned) {
    // Several rows write the same file name, so each gets its own directory and cannot read
    // another row's output.
    const TempDir dir;
    const ProgramRun run = makeSeriesIn(dir, frame.args);
    // Stops the test here, with the program's own message, rather than going on to read a file
    // that may not exist.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(digest(readBytes(dir / frame.file)), frame.digest) << frame.file;
  }
}
