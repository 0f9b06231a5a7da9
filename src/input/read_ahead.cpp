// SPDX-License-Identifier: BSD-3-Clause
#include "input/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

ReadAheadWindow::ReadAheadWindow(std::function<std::string(uint32_t)> nameOf, uint32_t first,
                                 uint32_t last)
    : nameOf_(std::move(nameOf)), next_(first), last_(last) {}

void ReadAheadWindow::before(uint32_t frame) {
  const uint32_t until = std::min(frame + kFramesAhead, last_);
  // Frames skipped over (the rest of an abandoned group) are not read any more.
  for (next_ = std::max(next_, frame); next_ <= until; ++next_) {
    const int fd = ::open(nameOf_(next_).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      queue_.willNeed(fd);
    } else {
      ::close(fd);
    }
  }
  queue_.submit();
}
