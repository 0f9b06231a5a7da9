// SPDX-License-Identifier: BSD-3-Clause
// The single-thread ceiling of a converter bound to vexlar's CBFlib calls: the
// frames are read and expanded before the clock starts, and the timed part only
// writes each pre-expanded image with writeCbf, exactly as vexlar writes it (the same
// calls, flags, temporary file and rename). Prints the seconds the writes took.
//
// usage: vexlar-ceiling DIR FIRST LAST OUTPUT   (writes OUTPUT_<n>.cbf like vexlar)

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cbf/cbf_writer.h"
#include "cli/memory_tuning.h"
#include "image/image.h"
#include "input/raw_frame.h"
#include "series/file_naming.h"

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::cerr << "usage: vexlar-ceiling DIR FIRST LAST OUTPUT\n";
    return 2;
  }
  tuneMemoryForFrames();  // as vexlar's main
  const std::string dir = argv[1];
  const auto first = static_cast<uint16_t>(std::atoi(argv[2]));
  const auto last = static_cast<uint16_t>(std::atoi(argv[3]));
  const std::string output = argv[4];
  std::vector<Image<int32_t>> images;
  for (uint32_t n = first; n <= last; ++n) {
    uint64_t maxIndex = 0;
    const RawFrame frame =
        readRawFrame(dir + "/frame_value_" + std::to_string(n) + ".bin", false, maxIndex);
    images.emplace_back(frame.values, frame.width, frame.height, 3);
  }
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t n = first; n <= last; ++n)
    writeCbf(numberedCbfName(output, static_cast<uint16_t>(n), last), images[n - first]);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::cout << took.count() << "\n";
  return 0;
}
