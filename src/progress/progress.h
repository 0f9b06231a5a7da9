// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Progress of long work (a series, the background step, a generated series) shown on
// standard error while a user watches: the work done of the total, the rate and the
// time left, on one line rewritten in place. It is shown only when standard error is
// a terminal, so logs, pipes and standard output are never touched, and never when
// the environment variable VEXLAR_NO_PROGRESS is set to anything but "" or "0", or
// once silenceProgress() has been called. The line is drawn at the first step, then
// at most four times a second, and cleared at the end, leaving the cursor at the
// start of the line so that any later output begins there.
class Progress {
 public:
  // Starts the clock for `total` steps of work named by `label` ("frames").
  Progress(std::string label, uint64_t total);
  // Clears the line.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Records that `done` of the steps are complete; redraws the line when a quarter
  // of a second has passed since it was last drawn. Costs one clock reading when
  // shown, nothing otherwise.
  void tick(uint64_t done);

  // Clears the line, before other output to the terminal; the next tick draws it
  // again.
  void clear();

 private:
  void draw(uint64_t done, std::chrono::steady_clock::time_point now);

  std::string label_;
  uint64_t total_;
  bool shown_;
  bool drawn_ = false;
  std::size_t width_ = 0;  // characters of the line on the terminal
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

// The line for `done` of `total` steps of `label` after `seconds`:
// "frames 120/3600 (3%), 240/s, 0:14 left". The rate and the time left are left out
// until a step is done and half a second has passed, since the first steps' pace
// says little; the rate has one decimal below 10 a second, and the time left is
// rounded up to whole seconds and left out once all is done.
std::string progressLine(std::string_view label, uint64_t done, uint64_t total, double seconds);

// `seconds`, rounded up, as "M:SS" below an hour and "H:MM:SS" from an hour on.
std::string durationText(double seconds);

// Turns progress off for the rest of the process (a program's --quiet).
void silenceProgress();
