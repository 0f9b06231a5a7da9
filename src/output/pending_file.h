// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

// A file written under a temporary name in the directory of its final name and
// renamed into place once complete, so that a failed or interrupted write never
// leaves a partial file under the final name, and an older file of that name stays
// intact until the new one is complete. A final name that is a symlink stays one:
// the file it points at (also a dangling link's target) is written that way, in its
// own directory, as fopen(name, "w") would write through the link. Another name
// of a hard-linked file keeps the old contents, since the new file is a new inode.
// The file is renamed and removed relative to the directory it was created in, held
// open: when that directory (or one above it) is renamed during the run, the file
// takes its final name in the moved directory, as a file opened there by fopen
// would, and an uncommitted one is removed from there; nothing is left behind.
//
// When the file reaches the disk (see syncWrittenFiles and docs/reliability.md):
// with Durability::beforeRename, as the Python side's writer has it, the file's data
// is synced before the rename and its directory after it, so that no final name
// ever holds a partial file, at the cost of a wait for the disk per file; with
// Durability::atEndOfRun, the disk writes start at commit and syncWrittenFiles waits
// for every file at once at the end of the run.
enum class Durability { beforeRename, atEndOfRun };

class PendingFile {
 public:
  // Creates the temporary file, with the permissions a plain fopen would give.
  // Throws OutputFailure after a "*** Error" line naming `finalName` when the file
  // cannot be created (missing directory, no permission), `finalName` exists and
  // may not be written by this user (it is then left untouched), is or points at a
  // device, FIFO or socket ("not a regular file"; never replaced), or is a symlink
  // that cannot be followed (a loop; another user's link in a sticky directory).
  // `kind` names the format in the error lines ("CBF", "NXmx").
  explicit PendingFile(std::string finalName, std::string kind = "CBF",
                       Durability durability = Durability::atEndOfRun);
  // Removes the temporary file unless it was committed.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // The unbuffered stream on the temporary file, so that every write error shows
  // in the result of the write that caused it. Whoever takes it closes it.
  FILE* takeStream();

  // The temporary file's name, for a library that opens the file by name itself:
  // open it at once, since the name is a path that a rename of its directory moves.
  const std::string& tempName() const { return tempName_; }

  // Closes the temporary file, whose stream must already be closed, and renames it
  // to the final name, syncing or starting the disk writes as `durability` says.
  // Throws OutputFailure after a "*** Error" line when the sync, the close or the
  // rename fails (a deferred write error; a final name that is a directory); a
  // failed sync of the directory after the rename is not reported (a file system
  // that cannot sync a directory has the file in place all the same).
  void commit();

  // Reports a failed write of the final file and throws OutputFailure; the
  // temporary file is removed when this object goes.
  [[noreturn]] void fail(const std::string& reason) const;

 private:
  std::string finalName_;
  std::string kind_;
  Durability durability_;
  std::string targetName_;  // what the rename replaces: finalName_ or its link's target
  std::string tempName_;
  std::string tempBase_;  // tempName_ within its directory
  int directory_ = -1;    // the directory the temporary file was created in
  FILE* stream_ = nullptr;
  int closeCheck_ = -1;
  bool committed_ = false;
};

// Prints "*** Error: Cannot write KIND file NAME: REASON" and throws OutputFailure:
// the one report of an output file that cannot be written, before or while writing it.
[[noreturn]] void reportWriteFailure(const std::string& finalName, const std::string& reason,
                                     const std::string& kind = "CBF");

// Makes every file committed so far durable under its final name: syncs the data
// and the directories of each file system they were written to (syncfs), once
// each, for the run as a whole. The CBF files are not synced one by one before their
// renames (Durability::atEndOfRun): that cost a 100-frame series 1.7 x its time,
// this 1.06 x (docs/benchmarks.md). A machine that loses power during the run may
// keep a final name on an empty or partial file; once this returned 0, every file is
// whole on the disk (docs/reliability.md). Returns 0, or the first errno of a
// failed sync (a deferred write error such as EIO).
int syncWrittenFiles();

// On any catchable signal that would end the process (HUP, INT, QUIT, PIPE, ALRM,
// TERM, USR1, USR2, XCPU, VTALRM, PROF), removes the temporary file being written
// and ends the process by that signal; signals inherited as ignored stay ignored.
// Call once, early in main.
void removePendingFileOnInterrupt();

// Holds the ending signals that removePendingFileOnInterrupt handles back in this
// thread while it lives, and in the threads started meanwhile, which keep them held:
// a signal between creating the temporary file and recording its name would leave
// it behind, and a worker thread leaves such signals to the main thread. A held
// signal is delivered when this goes.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t saved_{};
};
