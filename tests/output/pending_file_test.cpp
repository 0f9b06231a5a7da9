// SPDX-License-Identifier: BSD-3-Clause
#include "output/pending_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

const std::vector<unsigned char> kContents = {'f', 'r', 'a', 'm', 'e', '\n'};

// The stream belongs to this function once taken, and closing it flushes the bytes before the
// caller commits or drops the file.
void writeContents(PendingFile& file) {
  FILE* stream = file.takeStream();
  ASSERT_EQ(std::fwrite(kContents.data(), 1, kContents.size(), stream), kContents.size());
  ASSERT_EQ(std::fclose(stream), 0);
}

// The output directory of a run, renamed while the file is being written (a user
// tidying up, a script moving the last run aside).
struct MovedRun {
  // Comes first because the paths below are built from it, in order of declaration.
  TempDir scratch;
  std::string before = scratch / "run";
  std::string after = scratch / "moved";
  std::string finalName = before + "/frame_001.cbf";
  // Creates the first directory but not the second, which the rename brings into being.
  MovedRun() { std::filesystem::create_directory(before); }
  void move() const { ASSERT_EQ(std::rename(before.c_str(), after.c_str()), 0); }
};

}  // namespace

TEST(PendingFileInMovedDirectory, TakesItsFinalNameThere) {
  const MovedRun run;
  {
    PendingFile file(run.finalName);
    writeContents(file);
    run.move();
    file.commit();
  }
  EXPECT_EQ(listDir(run.after), std::vector<std::string>{"frame_001.cbf"});
  EXPECT_EQ(readBytes(run.after + "/frame_001.cbf"), kContents);
  // The commit must not bring the old path back.
  EXPECT_FALSE(fileExists(run.before));
}

TEST(PendingFileInMovedDirectory, UncommittedIsRemovedFromThere) {
  const MovedRun run;
  {
    // No commit follows, so the end of this scope has to remove the file, although the path it was
    // given no longer exists.
    PendingFile file(run.finalName);
    writeContents(file);
    run.move();
  }
  EXPECT_EQ(listDir(run.after), std::vector<std::string>{});
}

TEST(PendingFileInMovedDirectory, InterruptRemovesItFromThere) {
  const MovedRun run;
  // The signal is meant to kill its process, so a child takes it, and the handler is installed
  // there alone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    removePendingFileOnInterrupt();
    PendingFile file(run.finalName);
    // Exit codes 3 and 4 tell a failed rename from a survived signal. _exit runs no destructors,
    // so the removal cannot come from PendingFile's own.
    if (std::rename(run.before.c_str(), run.after.c_str()) != 0) ::_exit(3);
    ::kill(::getpid(), SIGTERM);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Cleaning up is not enough: the child must still die of the signal, so that its parent sees an
  // interrupt.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(listDir(run.after), std::vector<std::string>{});
}
