// SPDX-License-Identifier: BSD-3-Clause
#include "input/advice_queue.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {
// Hints in flight at most: a group of -s 100 hints a hundred files at once, and the
// queue then waits for the oldest before taking more.
constexpr unsigned kDepth = 16;

void adviseNow(int fd) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  ::close(fd);
}
}  // namespace

// The kernel resolves a queued hint's descriptor only when its worker takes it up,
// so every descriptor stays open until its completion has been read.
struct AdviceQueue::Ring {
  io_uring ring{};
  std::vector<int> open;  // the files of the hints in flight

  // Reads one completion; with `wait`, first submits what waits and blocks until a
  // completion comes. False when there is none, or the kernel takes no hints.
  bool complete(bool wait) {
    if (wait) {
      int status = 0;
      do {
        status = io_uring_submit_and_wait(&ring, 1);
      } while (status == -EINTR);
      if (status < 0) return false;
    }
    io_uring_cqe* cqe = nullptr;
    if (io_uring_peek_cqe(&ring, &cqe) != 0 || cqe == nullptr) return false;
    const int fd = static_cast<int>(io_uring_cqe_get_data64(cqe));
    io_uring_cqe_seen(&ring, cqe);
    if (const auto it = std::find(open.begin(), open.end(), fd); it != open.end()) {
      open.erase(it);
      ::close(fd);
    }
    return true;
  }
};

AdviceQueue::AdviceQueue() : ring_(std::make_unique<Ring>()) {
  if (io_uring_queue_init(kDepth, &ring_->ring, 0) < 0) {
    ring_.reset();
    return;
  }
  ring_->open.reserve(kDepth);
}

AdviceQueue::~AdviceQueue() {
  if (!ring_) return;
  while (!ring_->open.empty() && ring_->complete(true)) {
  }
  // Only a kernel that refused to take the hints leaves any: they are dropped.
  io_uring_queue_exit(&ring_->ring);
  for (const int fd : ring_->open) ::close(fd);
}

void AdviceQueue::willNeed(int fd) {
  if (!ring_) return adviseNow(fd);
  while (ring_->complete(false)) {
  }
  if (ring_->open.size() == kDepth && !ring_->complete(true)) return adviseNow(fd);
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
  if (sqe == nullptr) return adviseNow(fd);
  io_uring_prep_fadvise(sqe, fd, 0, 0, POSIX_FADV_WILLNEED);
  io_uring_sqe_set_data64(sqe, static_cast<__u64>(fd));
  ring_->open.push_back(fd);
}

void AdviceQueue::submit() {
  if (ring_) (void)io_uring_submit(&ring_->ring);
}
