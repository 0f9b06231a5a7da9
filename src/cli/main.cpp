// SPDX-License-Identifier: BSD-3-Clause
#include <malloc.h>
#include <sys/mman.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cbf/pending_file.h"
#include "cli/driver.h"

namespace {

// The buffers of one frame, in vexlar and in CBFlib, take about 3 MB of fresh memory,
// which the kernel would hand out 4 KiB at a time, one page fault each: a one-frame
// run (-f) spends more time in those faults than in converting. The heap is grown
// once and its start offered for transparent huge pages, so that the frame's buffers
// take a few 2 MiB faults instead. Where huge pages are off this changes nothing.
void offerHugePagesForTheHeap() {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  constexpr std::size_t kSize = 8 * kHuge;
  void* block = std::malloc(kSize);
  if (block == nullptr) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
  (void)::madvise(reinterpret_cast<void*>(aligned), kSize - kHuge, MADV_HUGEPAGE);
  // Freed, the block stays in the heap (the trim threshold is higher) for the frames.
  std::free(block);
}

}  // namespace

int main(int argc, char* argv[]) {
  // Every frame allocates a few buffers of about 1 MB, in our code and in CBFlib.
  // Above glibc's default threshold each would be a fresh mmap whose pages fault
  // in again; serving them from the heap and keeping freed memory there reuses
  // warm pages for thousands of frames, at a fixed cost of a few megabytes.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  offerHugePagesForTheHeap();
  // A file-size limit must show as a failed write (EFBIG), reported and ending the
  // run cleanly, not as a kill by SIGXFSZ that leaves a temporary file.
  std::signal(SIGXFSZ, SIG_IGN);
  // Whole lines: a log of a run that is killed ends at a complete line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  removePendingFileOnInterrupt();
  return runCommandLineReportingFailure(argc, argv);
}
