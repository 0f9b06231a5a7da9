// SPDX-License-Identifier: BSD-3-Clause
#include "input/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

void readAhead(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  ::close(fd);
}

ReadAheadWindow::ReadAheadWindow(std::function<std::string(uint32_t)> nameOf, uint32_t first,
                                 uint32_t last)
    : nameOf_(std::move(nameOf)), next_(first), last_(last) {}

void ReadAheadWindow::before(uint32_t frame) {
  const uint32_t until = std::min(frame + kFramesAhead, last_);
  for (; next_ <= until; ++next_) readAhead(nameOf_(next_));
}
