// SPDX-License-Identifier: BSD-3-Clause
#include <csignal>
#include <cstdio>

#include "cli/driver.h"
#include "cli/memory_tuning.h"
#include "output/pending_file.h"

int main(int argc, char* argv[]) {
  tuneMemoryForFrames();
  // A file-size limit must show as a failed write (EFBIG), reported and ending the
  // run cleanly, not as a kill by SIGXFSZ that leaves a temporary file.
  std::signal(SIGXFSZ, SIG_IGN);
  // Whole lines: a log of a run that is killed ends at a complete line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  removePendingFileOnInterrupt();
  return runCommandLineReportingFailure(argc, argv);
}
