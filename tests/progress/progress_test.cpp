// SPDX-License-Identifier: BSD-3-Clause
#include "progress/progress.h"

#include <gtest/gtest.h>

#include <string>

struct DurationCase {
  double seconds;
  const char* text;
};
constexpr DurationCase kDurations[] = {
    {0, "0:00"},           {0.2, "0:01"},         {59, "0:59"},      {59.01, "1:00"},
    {61, "1:01"},          {3599, "59:59"},       {3600, "1:00:00"}, {3661, "1:01:01"},
    {86399.5, "24:00:00"}, {360000, "100:00:00"}, {-3, "0:00"},
};

TEST(ProgressDuration, RoundsUpToWholeSeconds) {
  for (auto [seconds, text] : kDurations) EXPECT_EQ(durationText(seconds), text) << seconds;
}

struct LineCase {
  uint64_t done;
  uint64_t total;
  double seconds;
  const char* line;
};
constexpr LineCase kLines[] = {
    // Rate over the whole time so far; what is left at that rate.
    {120, 3600, 0.5, "frames 120/3600 (3%), 240/s, 0:15 left"},
    {1800, 3600, 10, "frames 1800/3600 (50%), 180/s, 0:10 left"},
    {1, 3600, 2, "frames 1/3600 (0%), 0.5/s, 1:59:58 left"},
    {3, 100, 1, "frames 3/100 (3%), 3.0/s, 0:33 left"},
    {99, 100, 9.9, "frames 99/100 (99%), 10/s, 0:01 left"},
    // All done: no time left to give.
    {3600, 3600, 20, "frames 3600/3600 (100%), 180/s"},
    // Too early for a rate, or nothing done yet.
    {50, 3600, 0.49, "frames 50/3600 (1%)"},
    {0, 3600, 30, "frames 0/3600 (0%)"},
    {0, 0, 1, "frames 0/0 (100%)"},
};

TEST(ProgressLine, GivesDoneRateAndTimeLeft) {
  for (auto [done, total, seconds, line] : kLines)
    EXPECT_EQ(progressLine("frames", done, total, seconds), line)
        << done << " of " << total << " after " << seconds << " s";
}
