// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

// Passes POSIX_FADV_WILLNEED hints to the kernel through an io_uring queue, where a
// kernel worker carries them out. posix_fadvise does its work in the calling
// thread: for a file not yet in the page cache it allocates every cache page and
// submits the disk reads before it returns, which costs a cold series about a
// tenth of a millisecond per frame. Queued, that work runs beside the conversion.
// The program stays one thread of its own; the kernel's worker runs no user code.
//
// Where the kernel offers no io_uring (too old, or refused by a seccomp policy),
// each hint is carried out at once with posix_fadvise, as before.
class AdviceQueue {
 public:
  // Sets up a small queue, or the fallback; never throws for want of io_uring.
  AdviceQueue();
  // Waits for the hints still in flight and closes their files.
  ~AdviceQueue();
  AdviceQueue(const AdviceQueue&) = delete;
  AdviceQueue& operator=(const AdviceQueue&) = delete;

  // Takes `fd`, an open regular file, and asks the kernel to read all of it into the
  // page cache; the queue closes `fd` once the kernel is done with it. The hint may
  // wait in the queue until submit().
  void willNeed(int fd);

  // Hands every waiting hint to the kernel.
  void submit();

  // Whether the hints go through io_uring.
  bool queued() const { return ring_ != nullptr; }

 private:
  struct Ring;
  std::unique_ptr<Ring> ring_;
};
