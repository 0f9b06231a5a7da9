// SPDX-License-Identifier: BSD-3-Clause
#include <malloc.h>

#include <csignal>
#include <cstdio>

#include "cbf/pending_file.h"
#include "cli/driver.h"

int main(int argc, char* argv[]) {
  // Every frame allocates a few buffers of about 1 MB, in our code and in CBFlib.
  // Above glibc's default threshold each would be a fresh mmap whose pages fault
  // in again; serving them from the heap and keeping freed memory there reuses
  // warm pages for thousands of frames, at a fixed cost of a few megabytes.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // A file-size limit must show as a failed write (EFBIG), reported and ending the
  // run cleanly, not as a kill by SIGXFSZ that leaves a temporary file.
  std::signal(SIGXFSZ, SIG_IGN);
  // Whole lines: a log of a run that is killed ends at a complete line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  removePendingFileOnInterrupt();
  return runCommandLineReportingFailure(argc, argv);
}
