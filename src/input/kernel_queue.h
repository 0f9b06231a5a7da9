// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <span>

// Work handed to the kernel through an io_uring queue, which a kernel worker
// carries out while the program converts: POSIX_FADV_WILLNEED hints, and reads of
// whole raw files into buffers. posix_fadvise and read do their work in the calling
// thread: for a file not yet in the page cache posix_fadvise allocates every cache
// page and submits the disk reads before it returns, and read copies the file out
// of the cache, together about a fifth of a millisecond per frame. Queued, that work
// runs beside CBFlib's. The program stays one thread of its own; the kernel's
// worker runs no user code.
//
// Where the kernel offers no io_uring (too old, or refused by a seccomp policy), or
// few descriptors are free (the work in flight holds files open), hints are carried
// out at once with posix_fadvise and reads are not started.
class KernelQueue {
 public:
  // Reads in flight at most; their tokens are 0 to kReads - 1.
  static constexpr unsigned kReads = 4;

  // Sets up a small queue, or the fallback; never throws for want of io_uring.
  KernelQueue();
  // Waits for everything in flight, so that no buffer is written after it has gone,
  // and closes the files of the hints.
  ~KernelQueue();
  KernelQueue(const KernelQueue&) = delete;
  KernelQueue& operator=(const KernelQueue&) = delete;

  // Takes `fd`, an open regular file, and asks the kernel to read all of it into the
  // page cache; the queue closes `fd` once the kernel is done with it. The hint may
  // wait in the queue until submit().
  void willNeed(int fd);

  // Starts reading `fd` from its first byte into `buffers`, one after the other, as
  // readv would, and names the read `token` (below kReads, not in flight). The
  // buffers and `fd` must stay until finishRead(token). False when nothing was
  // started (no io_uring, or the queue is full).
  bool startRead(int fd, std::span<const iovec> buffers, unsigned token);

  // Waits for read `token` to end; returns its byte count, or a negative errno
  // (-ECANCELED for a read the kernel never took).
  long finishRead(unsigned token);

  // Waits for everything in flight, closes its files and the queue's own; from then
  // on hints are carried out at once and reads are not started. For a process that
  // runs out of descriptors.
  void stop();

  // Hands everything that waits to the kernel.
  void submit();

  // Whether the work goes through io_uring.
  bool queued() const { return ring_ != nullptr; }

 private:
  struct Ring;
  std::unique_ptr<Ring> ring_;
};
