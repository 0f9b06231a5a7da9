// SPDX-License-Identifier: BSD-3-Clause
// vexlar-nxmx: a raw Timepix series into one NXmx file, with the geometry of the
// experiment description.
#include <csignal>
#include <cstdio>

#include "arguments/refusal.h"
#include "cli/driver.h"
#include "cli/memory_tuning.h"
#include "nxmx/nxmx_options.h"
#include "nxmx/nxmx_series.h"
#include "output/pending_file.h"
#include "progress/progress.h"

int main(int argc, char* argv[]) {
  tuneMemoryForFrames();
  // A file-size limit must show as a failed write, reported, not as a kill by
  // SIGXFSZ that leaves the temporary file.
  std::signal(SIGXFSZ, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  removePendingFileOnInterrupt();
  return runReportingFailure([argc, argv] {
    const NxmxOptions options(argc, argv);
    switch (options.request) {
      case NxmxOptions::Request::help:
        printNxmxUsage();
        return 0;
      case NxmxOptions::Request::version:
        printNxmxVersion();
        return 0;
      case NxmxOptions::Request::refused:
        return refuseCommandLine("vexlar-nxmx", options.refusal);
      case NxmxOptions::Request::convert:
        break;
    }
    if (options.quiet) silenceProgress();
    return convertSeriesToNxmx(options);
  });
}
