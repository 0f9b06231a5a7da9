// SPDX-License-Identifier: BSD-3-Clause
// The program as users run it: modes, banner, exit statuses.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_program.h"
#include "support/temp_dir.h"

// The descending range 9:1 goes along to show that -V ends with status 0 and writes no file
// whatever else is asked for.
TEST(Driver, BuildInformationNeedsNothingElse) {
  TempDir dir;
  const ProgramRun run = runVexlar({"-V", "-c", "9:1"}, dir.path());
  EXPECT_EQ(run.status, 0);
  const std::string banner =
      "*** This is the program vexlar to convert Timepix/Medipix binary format to cbf\n"
      "*** Built date ";
  // Only the start is compared, because the text after "Built date" changes from build to build.
  // The newline count below then fixes the length at two lines.
  EXPECT_EQ(run.out.substr(0, banner.size()), banner);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2);
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(Driver, FailuresEndNonZeroWithTheirTextOnStandardError) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 goes with the "Error in Program Flow" texts, from the options alone, and status 1
  // with an input file that cannot be opened.
  const Case cases[] = {
      {{"-h"}, 2, " *** Error in Program Flow: Help message\n"},
      {{"-q"}, 2, " *** Error in Program Flow: -q\n"},
      {{"-f", "absent.bin", "-o", "x.cbf"}, 1, " *** Error: File absent.bin cannot be opened\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = runVexlar(c.args, dir.path());
    EXPECT_EQ(run.status, c.status) << c.args[0];
    // libtiff's own complaint may come first.
    EXPECT_TRUE(run.err.ends_with(c.err)) << run.err;
  }
}

TEST(Driver, SeriesBannerComesBeforeAnyFileIsOpened) {
  TempDir dir;
  const ProgramRun run = runVexlar({"-c", "1:3", "-o", "out", "-s", "2"}, dir.path());
  // The directory holds no frames at all, yet the run succeeds: missing frames of a series are not
  // a failure, and the three banner lines are all that reaches standard output.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "---> Timepix converting files 1 to 3\n"
            "    output filename set to out\n"
            "    summing 2 images\n");
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(Driver, SingleFileModeIgnoresTheSeriesOptions) {
  TempDir dir;
  writeRaw(dir / "one.bin", std::vector<uint16_t>(100 * 100, 7), 100, 100);
  // Frames 1 and 2 really exist, so a run that obeyed -c would have input to convert. The listing
  // below would then show more than one.cbf.
  makeSeries(dir.path(), 1, 2);
  const ProgramRun run =
      runVexlar({"-f", "one.bin", "-o", "one.cbf", "-c", "1:2", "-s", "2", "-b", "3"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("Timepix converting"), std::string::npos);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"frame_value_1.bin", "frame_value_2.bin",
                                                           "one.bin", "one.cbf"}));
}

TEST(Driver, RangeEndingAtZeroFailsWhenNamingItsOutput) {
  TempDir dir;
  // With no frame on disk, the same arguments end with status 0. The error therefore depends on
  // frame 0 being there, not on the range itself.
  const ProgramRun absent = runVexlar({"-c", "0:0", "-o", "out"}, dir.path());
  EXPECT_EQ(absent.status, 0);

  makeSeries(dir.path(), 0, 0);
  const ProgramRun present = runVexlar({"-c", "0:0", "-o", "out"}, dir.path());
  EXPECT_EQ(present.status, 2);
  EXPECT_TRUE(present.err.ends_with(" *** Error in Program Flow: Spacer must be > 0\n"));
  // The refusal comes before any output is created, so the input frame is still the only file.
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"frame_value_0.bin"});
}

TEST(Driver, BackgroundStepRunsOnlyForPositiveValues) {
  TempDir dir;
  makeSeries(dir.path(), 1, 3);
  // Zero and negative values are accepted as arguments and leave the step off; neither is an
  // error.
  for (const char* value : {"0", "-2"}) {
    const ProgramRun run = runVexlar({"-c", "1:3", "-o", "out", "-b", value}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("---> Calculating noise"), std::string::npos) << value;
  }
  const ProgramRun run = runVexlar({"-c", "1:3", "-o", "out", "-b", "0.5"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("---> zeroing all pixels below mu+ 0.5 sigma\n"), std::string::npos);
  EXPECT_TRUE(fileExists(dir / "out_denoised_1.cbf"));
  EXPECT_TRUE(fileExists(dir / "out_denoised_2.cbf"));
  // Three input frames give denoised images 1 and 2 only, so a change in how many images the step
  // writes shows up here.
  EXPECT_FALSE(fileExists(dir / "out_denoised_3.cbf"));
}

// A run that converts nothing keeps its status and standard output, byte for byte,
// and says so in one line on standard error: a wrong -d, a wrong -r and zero-padded
// file names, each with the first file looked for and its directory.
TEST(Driver, ASeriesThatConvertsNothingSaysSoOnStandardErrorAlone) {
  TempDir dir;
  std::filesystem::create_directory(dir / "raw");
  makeSeries(dir / "raw", 1, 3);
  std::filesystem::create_directory(dir / "padded");
  // Copies of a valid frame, so only the zero-padded names can keep them from being converted.
  for (const char* name : {"frame_value_001.bin", "frame_value_002.bin", "frame_value_003.bin"})
    std::filesystem::copy_file(dir / "raw/frame_value_1.bin",
                               dir / ("padded/" + std::string(name)));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string warning = " *** Warning: No frame converted; the first file looked for was ";
  // The cases cover a directory that does not exist, a prefix that turns the name into
  // frame_1.bin, padded names, and a working directory without frames. The expected paths also fix
  // that the directory is shown in full and ends in exactly one slash, whether -d was given as
  // "raw/" or "padded".
  const Case cases[] = {
      {{"-d", "rwa", "-c", "1:3", "-o", "out"},
       warning + "frame_value_1.bin in the directory " + dir.path() +
           "/rwa/ (no such directory)\n"},
      {{"-d", "raw/", "-r", "frame_", "-c", "1:3", "-o", "out"},
       warning + "frame_1.bin in the directory " + dir.path() + "/raw/ (no such file)\n"},
      {{"-d", "padded", "-c", "1:3", "-o", "out"},
       warning + "frame_value_1.bin in the directory " + dir.path() + "/padded/ (no such file)\n"},
      {{"-c", "1:3", "-o", "out", "-s", "2"},
       warning + "frame_value_1.bin in the directory " + dir.path() + "/ (no such file)\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = runVexlar(c.args, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.err);
    // Only the last case ends in "2", the value of its -s; the others end in "out" and get the
    // default of summing 1 image.
    const std::string sum = c.args.back() == "2" ? "2" : "1";
    EXPECT_EQ(run.out,
              "---> Timepix converting files 1 to 3\n"
              "    output filename set to out\n"
              "    summing " +
                  sum + " images\n");
  }
  // A bad first frame is looked for and found: the line says no more than that.
  writeBytes(dir / "raw/frame_value_1.bin", {1, 2, 3});
  // The range is frame 1 alone, now three bytes long, so nothing is converted although the file
  // exists. The warning therefore ends after the directory, without a reason in parentheses.
  const ProgramRun bad = runVexlar({"-d", "raw", "-c", "1:1", "-o", "out"}, dir.path());
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(bad.err, warning + "frame_value_1.bin in the directory " + dir.path() + "/raw/\n");
  // One frame converted: no line.
  const ProgramRun one = runVexlar({"-d", "raw", "-c", "1:2", "-o", "out"}, dir.path());
  // Frame 1 is still damaged, but frame 2 converts, and that one success is enough to keep
  // standard error empty.
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.err, "");
  EXPECT_TRUE(fileExists(dir / "out_2.cbf"));
}
