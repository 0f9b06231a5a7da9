// SPDX-License-Identifier: BSD-3-Clause
// The cost of only reading a series: every raw file of FIRST..LAST is read with
// vexlar's reader and memory settings, into one reused buffer, and nothing else is
// done with it.
//
// usage: vexlar-read-only DIR FIRST LAST

#include <cstdlib>
#include <iostream>
#include <string>

#include "cli/memory_tuning.h"
#include "input/raw_frame.h"

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::cerr << "usage: vexlar-read-only DIR FIRST LAST\n";
    return 2;
  }
  tuneMemoryForFrames();  // as vexlar's main
  const std::string dir = argv[1];
  const int first = std::atoi(argv[2]);
  const int last = std::atoi(argv[3]);
  RawFrame frame;
  uint64_t checksum = 0;
  for (int n = first; n <= last; ++n) {
    uint64_t maxIndex = 0;
    readRawFrame(dir + "/frame_value_" + std::to_string(n) + ".bin", false, maxIndex, frame);
    checksum += frame.values.empty() ? 0 : frame.values.back();
  }
  std::cout << checksum << "\n";
  return 0;
}
