// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "input/advice_queue.h"

// Hints the files of a numbered walk a few frames ahead of the one being converted,
// each once: while CBFlib works on one frame, the kernel already reads the next into
// the page cache, so that the read that follows finds it there instead of waiting
// for the disk. Only regular files are hinted; a missing or unreadable one is left
// alone. Never blocks on a pipe, never throws, and changes nothing a later read
// sees.
class ReadAheadWindow {
 public:
  // `nameOf` gives the file of frame n; frames `first` to `last` are hinted.
  ReadAheadWindow(std::function<std::string(uint32_t)> nameOf, uint32_t first, uint32_t last);

  // Hints every frame from `frame` to `frame` + kFramesAhead (at most `last`) not
  // hinted yet.
  void before(uint32_t frame);

  static constexpr uint32_t kFramesAhead = 4;

 private:
  std::function<std::string(uint32_t)> nameOf_;
  uint32_t next_;
  uint32_t last_;
  AdviceQueue queue_;
};
