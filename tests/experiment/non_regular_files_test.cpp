// SPDX-License-Identifier: BSD-3-Clause
// FIFOs, devices and directories at a description's name, made in a scratch directory only: the
// reader refuses them at once, with its one line, instead of waiting on a FIFO or reading a device
// without end.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "errors/exceptions.h"
#include "experiment/experiment.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

struct NonRegularFile {
  const char* name;
  const char* says;
};
constexpr NonRegularFile kNonRegularFiles[] = {
    {"fifo.vexlar.json", "is not a regular file"},
    {"zero.vexlar.json", "is not a regular file"},
    {"folder.vexlar.json", "is not a regular file"},
    {"absent.vexlar.json", "cannot be opened (No such file or directory)"},
};

void makeNonRegularFiles(const TempDir& dir) {
  ASSERT_EQ(::mkfifo((dir / "fifo.vexlar.json").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.vexlar.json").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder.vexlar.json").c_str(), 0700), 0);
}

}  // namespace

TEST(DescriptionFiles, NonRegularFilesAreRefusedAtOnce) {
  const TempDir dir;
  makeNonRegularFiles(dir);
  for (const NonRegularFile& file : kNonRegularFiles) {
    const std::string path = dir / file.name;
    testing::internal::CaptureStdout();
    EXPECT_THROW(readExperiment(path), myExcepts::BadDescription) << file.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "*** Error: Experiment description " + path + ": " + file.says + "\n");
  }
}

TEST(DescriptionFiles, VexlarNxmxNamesTheFileAndTheReason) {
  const TempDir dir;
  makeNonRegularFiles(dir);
  RunSettings settings;
  settings.timeoutSeconds = 20;
  for (const NonRegularFile& file : kNonRegularFiles) {
    const ProgramRun run =
        runProgram(nxmxBinary(), {"-e", file.name, "-o", "out.h5"}, dir.path(), settings);
    EXPECT_EQ(run.status, 1) << file.name << run.out;
    EXPECT_EQ(run.out, std::string("*** Error: Experiment description ") + file.name + ": " +
                           file.says + "\n")
        << file.name;
  }
}
