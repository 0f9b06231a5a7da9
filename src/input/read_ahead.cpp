// SPDX-License-Identifier: BSD-3-Clause
#include "input/read_ahead.h"

#include "input/frame_identity.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

namespace {

int openRegular(const std::string& fileName, struct stat& info) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
  ::close(fd);
  return -1;
}

std::chrono::nanoseconds sinceEpoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Local file systems, where every write to a file goes through this kernel: its
// times and leases see every writer. On network and FUSE file systems a write on
// another machine may show late in the times, or not at all.
bool onLocalFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether any write from now on must give the file new times. The kernel stamps a
// change with its clock cut to the file system's step: one scheduler tick (1 to 10
// ms) for nanosecond times, a whole second where the times hold no nanoseconds
// (ext2, ext3 with small inodes). A file last changed less than two steps ago could
// be rewritten under the same times; it is read the ordinary way instead.
bool settledSince(const struct stat& info) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const bool wholeSeconds = info.st_mtim.tv_nsec == 0 && info.st_ctim.tv_nsec == 0;
  const std::chrono::nanoseconds margin = wholeSeconds
                                              ? std::chrono::nanoseconds(std::chrono::seconds(2))
                                              : std::chrono::milliseconds(50);
  const auto changed = std::max(sinceEpoch(info.st_mtim), sinceEpoch(info.st_ctim));
  return changed + margin <= sinceEpoch(now);
}

// Whether no process holds the file open for writing. A write through a shared
// writable mapping changes the file without changing its times, so a file anyone
// could still write that way is never read ahead. The kernel grants a read lease
// only on a file open for writing nowhere; it is dropped at once. It may be taken
// on the user's own files only (or with CAP_LEASE): other files are read the
// ordinary way. A writer that opens the file in that moment breaks the lease, which
// is signalled with SIGURG, ignored unless a handler is set.
bool openForWritingNowhere(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return false;
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  return true;
}

}  // namespace

ReadAheadWindow::ReadAheadWindow(std::function<std::string(uint32_t)> nameOf, uint32_t first,
                                 uint32_t last)
    : nameOf_(std::move(nameOf)), next_(first), nextRead_(first), last_(last) {}

ReadAheadWindow::~ReadAheadWindow() {
  for (unsigned token = 0; token < slots_.size(); ++token) release(token);
}

void ReadAheadWindow::before(uint32_t frame) {
  if (givenUp_) return;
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
  // Bytes read ahead are used only where a change before they are used must show in
  // the file's size or times (stillCurrent).
  if (fileBytes < kRawHeaderSize || !onLocalFileSystem(fd) || !settledSince(slot.opened) ||
      !openForWritingNowhere(fd)) {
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
    readRawFrame(fileName, verbose, maxIndex, frame, order, [this] { return giveUp(); });
  }
  payloadBytes_ = 2 * std::size_t{frame.width} * frame.height;
}

bool ReadAheadWindow::giveUp() {
  if (givenUp_) return false;
  givenUp_ = true;
  for (unsigned token = 0; token < slots_.size(); ++token) release(token);
  queue_.stop();
  return true;
}
