// SPDX-License-Identifier: BSD-3-Clause
#include "progress/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Shows the progress of long work as a single terminal line that is rewritten in place through
// unbuffered writes to standard error. Whether to show anything is decided once, when a Progress
// is constructed, so silencing later does not affect an object that already exists. Ticks that
// come too soon after the last drawing are dropped; the others compose the text, fit it to the
// terminal and remember its width, which the next drawing and the final clearing need to cover
// what is still on screen.
constexpr int kTerminal = STDERR_FILENO;
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);

bool gSilenced = false;

bool progressWanted() {
  if (gSilenced) return false;
  const char* off = std::getenv("VEXLAR_NO_PROGRESS");
  if (off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0) return false;
  return ::isatty(kTerminal) == 1;
}

// The terminal's width in characters, or 0 when it does not say.
std::size_t terminalColumns() {
  struct winsize size {};
  return ::ioctl(kTerminal, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// Writes all of `text` to the terminal; a failed write only loses the line.
void writeTerminal(const std::string& text) {
  const char* rest = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // A write may take only part of the text, so the loop resumes at the first byte not yet
    // written.
    const ssize_t written = ::write(kTerminal, rest, left);
    if (written <= 0) return;
    rest += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void silenceProgress() {
  gSilenced = true;
}

std::string durationText(double seconds) {
  // Rounding up before the split into minutes and seconds keeps the seconds below 60: 59.2 becomes
  // 60 and prints as "1:00". Negative times count as 0.
  const auto whole = static_cast<uint64_t>(std::ceil(std::max(seconds, 0.0)));
  char text[32];
  if (whole < 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(whole / 60),
                  static_cast<unsigned long long>(whole % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole / 60 % 60),
                  static_cast<unsigned long long>(whole % 60));
  }
  return text;
}

std::string progressLine(std::string_view label, uint64_t done, uint64_t total, double seconds) {
  // Integer division rounds down, so 3599 of 3600 still reads 99%; an empty total reads 100%
  // instead of dividing by zero.
  const uint64_t percent = total == 0 ? 100 : done * 100 / total;
  std::string line = std::string(label) + " " + std::to_string(done) + "/" + std::to_string(total) +
                     " (" + std::to_string(percent) + "%)";
  constexpr double kFirstRateAfter = 0.5;
  if (done == 0 || !(seconds >= kFirstRateAfter)) return line;
  const double rate = static_cast<double>(done) / seconds;
  char text[64];
  std::snprintf(text, sizeof text, rate < 10 ? ", %.1f/s" : ", %.0f/s", rate);
  line += text;
  // The comparison also keeps the unsigned subtraction from wrapping when `done` exceeds `total`.
  // With 100 steps left at 40/s, 2.5 seconds print as "0:03 left".
  if (done < total) line += ", " + durationText(static_cast<double>(total - done) / rate) + " left";
  return line;
}

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)),
      total_(total),
      shown_(progressWanted()),
      start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() {
  clear();
}

void Progress::tick(uint64_t done) {
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
  // `lastDraw_` means nothing until a line is drawn, hence the test of `drawn_` first; after
  // clear() it lets the next tick draw at once.
  if (drawn_ && now - lastDraw_ < kRedrawEvery) return;
  draw(done, now);
}

void Progress::draw(uint64_t done, std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::string line = progressLine(label_, done, total_, seconds);
  // A line as wide as the terminal would wrap, and the carriage return would then
  // rewrite only its last row.
  if (const std::size_t columns = terminalColumns(); columns > 1 && line.size() >= columns)
    line.resize(columns - 1);
  // Taken before the padding: when 40 characters shrink to 35, five spaces are added once, and the
  // next line is padded only up to 35.
  const std::size_t width = line.size();
  // A shorter line covers the end of the longer one it replaces.
  if (width < width_) line.append(width_ - width, ' ');
  line += '\r';
  writeTerminal(line);
  width_ = width;
  drawn_ = true;
  lastDraw_ = now;
}

void Progress::clear() {
  if (!drawn_) return;
  writeTerminal(std::string(width_, ' ') + "\r");
  drawn_ = false;
  width_ = 0;
}
