// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "input/kernel_queue.h"
#include "input/raw_frame.h"

// Reads the raw files of a numbered walk (a series, a stack) one frame after the
// other, with the kernel working ahead: the next few files are hinted into the page
// cache, and the very next one is read in a kernel worker while the program
// converts the current one. The results are exactly readRawFrame's: bytes read
// ahead are used only while the file still is what it was when its read started
// (same file, size and times), and anything else, a fault included, is read again
// from the file in the ordinary way, which prints the same lines and throws the
// same exceptions. Times tell a rewrite only where every writer goes through this
// kernel and stamps new times: a file is read ahead only on a local file system,
// when it last changed longer ago than the file clock's step, and when no process
// holds it open for writing (a writable mapping changes it without new times).
// What remains is common to both ways of reading: a file rewritten in place while
// its bytes are being read can give a mix of its old and new contents.
// Only regular files are worked on ahead; a pipe never blocks the walk. When the
// process runs out of descriptors, the window gives up all work ahead for good.
class ReadAheadWindow {
 public:
  // `nameOf` gives the file of frame n; frames `first` to `last` are worked on ahead.
  ReadAheadWindow(std::function<std::string(uint32_t)> nameOf, uint32_t first, uint32_t last);
  // Waits for the reads in flight.
  ~ReadAheadWindow();
  ReadAheadWindow(const ReadAheadWindow&) = delete;
  ReadAheadWindow& operator=(const ReadAheadWindow&) = delete;

  // Hints every frame from `frame` to `frame` + kFramesAhead not hinted yet, and
  // starts reading the frames after `frame` up to `frame` + kFramesRead (never past
  // `last`). Drops what was read ahead for frames before `frame`.
  void before(uint32_t frame);

  // readRawFrame(nameOf(number), verbose, maxIndex, frame, order), after
  // before(number), from the bytes read ahead for the frame where they are still
  // the file's. Where the file cannot be opened for want of a descriptor, the work
  // ahead is given up and the open tried again; InputFailure if it still fails.
  void read(uint32_t number, bool verbose, uint64_t& maxIndex, RawFrame& frame, ByteOrder order);

  // How many frames read() took from reads ahead; the rest were read from their
  // files. None where the kernel offers no io_uring.
  uint32_t framesReadAhead() const { return readAhead_; }

  static constexpr uint32_t kFramesAhead = 4;
  static constexpr uint32_t kFramesRead = 2;

 private:
  // One file being read ahead, or read: `header` and then `payload`.
  struct Slot {
    bool used = false;
    uint32_t number = 0;
    int fd = -1;
    struct stat opened {};
    std::array<unsigned char, kRawHeaderSize> header{};
    std::vector<uint16_t> payload;
    std::size_t payloadBytes = 0;
    std::array<iovec, 2> parts{};
  };

  void startRead(uint32_t number);
  // Releases every file held for work ahead and stops it; false when already done.
  bool giveUp();
  void release(unsigned token);
  // Whether the read into slot `token` brought its file's bytes as they still are.
  bool stillCurrent(unsigned token, const std::string& fileName);

  std::function<std::string(uint32_t)> nameOf_;
  uint32_t next_;
  uint32_t nextRead_;
  uint32_t last_;
  // The payload of the last frame read, which the next read ahead expects; 0 before
  // the first frame.
  std::size_t payloadBytes_ = 0;
  uint32_t readAhead_ = 0;
  bool givenUp_ = false;
  std::array<Slot, KernelQueue::kReads> slots_;
  KernelQueue queue_;
};
