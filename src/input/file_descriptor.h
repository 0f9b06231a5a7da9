// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <unistd.h>

// An open file descriptor, closed when it goes out of scope; -1 holds none, so the
// result of a failed open() may be held and tested with get().
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
