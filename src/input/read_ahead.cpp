// SPDX-License-Identifier: BSD-3-Clause
#include "input/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace {

int openRegular(const std::string& fileName, struct stat& info) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
  ::close(fd);
  return -1;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

ReadAheadWindow::ReadAheadWindow(std::function<std::string(uint32_t)> nameOf, uint32_t first,
                                 uint32_t last)
    : nameOf_(std::move(nameOf)), next_(first), nextRead_(first), last_(last) {}

ReadAheadWindow::~ReadAheadWindow() {
  for (unsigned token = 0; token < slots_.size(); ++token) release(token);
}

void ReadAheadWindow::before(uint32_t frame) {
  const uint32_t until = std::min(frame + kFramesAhead, last_);
  // Frames skipped over (the rest of an abandoned group) are not read any more.
  for (next_ = std::max(next_, frame); next_ <= until; ++next_) {
    struct stat info {};
    const int fd = openRegular(nameOf_(next_), info);
    if (fd >= 0) queue_.willNeed(fd);
  }
  for (unsigned token = 0; token < slots_.size(); ++token)
    if (slots_[token].used && slots_[token].number < frame) release(token);
  // Reads ahead start once a first frame has shown what to expect.
  if (payloadBytes_ > 0 && queue_.queued()) {
    const uint32_t readUntil = std::min(frame + kFramesRead, last_);
    for (nextRead_ = std::max(nextRead_, frame + 1); nextRead_ <= readUntil; ++nextRead_)
      startRead(nextRead_);
  }
  queue_.submit();
}

void ReadAheadWindow::startRead(uint32_t number) {
  const auto free =
      std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.used; });
  if (free == slots_.end()) return;
  Slot& slot = *free;
  const int fd = openRegular(nameOf_(number), slot.opened);
  if (fd < 0) return;
  const auto fileBytes = static_cast<std::size_t>(slot.opened.st_size);
  if (fileBytes < kRawHeaderSize) {
    ::close(fd);
    return;
  }
  // As readRawFrame, nothing after the values a frame of the expected size holds.
  slot.payloadBytes = std::min(fileBytes - kRawHeaderSize, payloadBytes_);
  slot.payload.resize((slot.payloadBytes + 1) / 2);
  slot.parts[0] = {slot.header.data(), slot.header.size()};
  slot.parts[1] = {slot.payload.data(), slot.payloadBytes};
  if (!queue_.startRead(fd, slot.parts, static_cast<unsigned>(free - slots_.begin()))) {
    ::close(fd);
    return;
  }
  slot.used = true;
  slot.number = number;
  slot.fd = fd;
}

void ReadAheadWindow::release(unsigned token) {
  Slot& slot = slots_[token];
  if (!slot.used) return;
  (void)queue_.finishRead(token);
  ::close(slot.fd);
  slot.used = false;
  slot.fd = -1;
}

bool ReadAheadWindow::stillCurrent(unsigned token, const std::string& fileName) {
  const Slot& slot = slots_[token];
  if (queue_.finishRead(token) != static_cast<long>(kRawHeaderSize + slot.payloadBytes))
    return false;
  struct stat now {};
  if (::stat(fileName.c_str(), &now) != 0) return false;
  const struct stat& then = slot.opened;
  return now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_size == then.st_size &&
         sameTime(now.st_mtim, then.st_mtim) && sameTime(now.st_ctim, then.st_ctim);
}

void ReadAheadWindow::read(uint32_t number, bool verbose, uint64_t& maxIndex, RawFrame& frame,
                           ByteOrder order) {
  before(number);
  const std::string fileName = nameOf_(number);
  const auto slot = std::find_if(slots_.begin(), slots_.end(),
                                 [&](const Slot& s) { return s.used && s.number == number; });
  bool adopted = false;
  if (slot != slots_.end()) {
    const auto token = static_cast<unsigned>(slot - slots_.begin());
    adopted = stillCurrent(token, fileName) &&
              adoptRawFrame(slot->header, slot->payload, slot->payloadBytes, fileName, verbose,
                            maxIndex, frame, order);
    release(token);
  }
  if (adopted) {
    ++readAhead_;
  } else {
    readRawFrame(fileName, verbose, maxIndex, frame, order);
  }
  payloadBytes_ = 2 * std::size_t{frame.width} * frame.height;
}
