// SPDX-License-Identifier: BSD-3-Clause
#include "input/kernel_queue.h"

#include <fcntl.h>
#include <liburing.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace {
// Hints in flight at most: a stack of -b hints ahead of every frame, and the queue
// then waits for the oldest before taking more. Reads come on top.
constexpr unsigned kHints = 16;
// Descriptors that must be free before work is queued: a few times what the queue
// can hold open, so that plenty stay for the program's own files.
constexpr unsigned kFilesNeeded = 4 * (kHints + KernelQueue::kReads);
// A completion's user data: a read's token, or a hint's file with this bit set.
constexpr __u64 kHintBit = __u64{1} << 32;

// Whether `count` more files could be opened now: the limit on open files says
// little when a parent left many descriptors open. Probed by duplicating one.
bool descriptorsFree(unsigned count) {
  const int probe = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (probe < 0) return false;
  std::vector<int> taken{probe};
  while (taken.size() < count) {
    const int fd = ::fcntl(probe, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  const bool enough = taken.size() == count;
  for (const int fd : taken) ::close(fd);
  return enough;
}

void adviseNow(int fd) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  ::close(fd);
}
}  // namespace

// The kernel resolves a queued hint's descriptor only when its worker takes it up,
// so every descriptor stays open until its completion has been read.
struct KernelQueue::Ring {
  io_uring ring{};
  std::vector<int> hinted;  // the files of the hints in flight
  std::array<bool, kReads> reading{};
  std::array<long, kReads> result{};

  bool idle() const {
    return hinted.empty() && std::none_of(reading.begin(), reading.end(), [](bool r) { return r; });
  }

  // Reads one completion; with `wait`, first submits what waits and blocks until a
  // completion comes. False when there is none, or the kernel takes no work at all
  // (a fault that shows at the first call, before anything is in flight). A signal,
  // or the kernel short of memory for a moment, only delays the wait: a read still
  // in flight must never be given up, since it would write into a buffer reused.
  bool complete(bool wait) {
    if (wait) {
      int status = 0;
      while ((status = io_uring_submit_and_wait(&ring, 1)) < 0) {
        if (status != -EINTR && status != -EAGAIN && status != -EBUSY) return false;
        if (status != -EINTR) sched_yield();
      }
    }
    io_uring_cqe* cqe = nullptr;
    if (io_uring_peek_cqe(&ring, &cqe) != 0 || cqe == nullptr) return false;
    const __u64 data = io_uring_cqe_get_data64(cqe);
    const int res = cqe->res;
    io_uring_cqe_seen(&ring, cqe);
    if (data & kHintBit) {
      const auto fd = static_cast<int>(data & ~kHintBit);
      if (const auto it = std::find(hinted.begin(), hinted.end(), fd); it != hinted.end()) {
        hinted.erase(it);
        ::close(fd);
      }
    } else if (data < kReads) {
      reading[data] = false;
      result[data] = res;
    }
    return true;
  }
};

KernelQueue::KernelQueue() : ring_(std::make_unique<Ring>()) {
  // The work in flight holds files open. Where few descriptors are free (a tight
  // ulimit -n, or a parent that leaked many) those could be the ones the program's
  // own reads and writes then lack: the queue is used only where plenty are free.
  if (!descriptorsFree(kFilesNeeded)) {
    ring_.reset();
    return;
  }
  if (io_uring_queue_init(kHints + kReads, &ring_->ring, 0) < 0) {
    ring_.reset();
    return;
  }
  ring_->hinted.reserve(kHints);
}

KernelQueue::~KernelQueue() {
  stop();
}

void KernelQueue::stop() {
  if (!ring_) return;
  while (!ring_->idle() && ring_->complete(true)) {
  }
  // Only a kernel that refused to take the work leaves any: it never started.
  io_uring_queue_exit(&ring_->ring);
  for (const int fd : ring_->hinted) ::close(fd);
  ring_.reset();
}

void KernelQueue::willNeed(int fd) {
  if (!ring_) return adviseNow(fd);
  while (ring_->complete(false)) {
  }
  if (ring_->hinted.size() == kHints) {
    // Wait for a hint, not just any completion.
    while (ring_->hinted.size() == kHints)
      if (!ring_->complete(true)) return adviseNow(fd);
  }
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
  if (sqe == nullptr) return adviseNow(fd);
  io_uring_prep_fadvise(sqe, fd, 0, 0, POSIX_FADV_WILLNEED);
  io_uring_sqe_set_data64(sqe, kHintBit | static_cast<__u64>(fd));
  ring_->hinted.push_back(fd);
}

bool KernelQueue::startRead(int fd, std::span<const iovec> buffers, unsigned token) {
  if (!ring_ || token >= kReads || ring_->reading[token]) return false;
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
  if (sqe == nullptr) return false;
  io_uring_prep_readv(sqe, fd, buffers.data(), static_cast<unsigned>(buffers.size()), 0);
  // Straight to a worker: tried inline first, a read from the page cache would
  // copy in this thread.
  io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
  io_uring_sqe_set_data64(sqe, token);
  ring_->reading[token] = true;
  ring_->result[token] = -ECANCELED;
  return true;
}

long KernelQueue::finishRead(unsigned token) {
  if (!ring_ || token >= kReads) return -ECANCELED;
  while (ring_->reading[token]) {
    if (!ring_->complete(true)) return -ECANCELED;
  }
  return ring_->result[token];
}

void KernelQueue::submit() {
  if (ring_) (void)io_uring_submit(&ring_->ring);
}
