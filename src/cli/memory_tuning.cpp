// SPDX-License-Identifier: BSD-3-Clause
#include "cli/memory_tuning.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

void tuneMemoryForFrames() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);

  constexpr std::size_t kHuge = std::size_t{2} << 20;
  constexpr std::size_t kSize = 8 * kHuge;
  void* block = std::malloc(kSize);
  if (block == nullptr) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
  (void)::madvise(reinterpret_cast<void*>(aligned), kSize - kHuge, MADV_HUGEPAGE);
  // Freed, the block stays in the heap (below the trim threshold) for the frames.
  std::free(block);
}
