// SPDX-License-Identifier: BSD-3-Clause
// Runs the background step in-process exactly as vexlar does after a series, in the
// streamed design of src/background or in the held design it replaced
// (tests/support/held_stack.*), and prints the time of each phase and the process's
// peak memory. One design per process, so that each peak is its own.
//
// usage: vexlar-stack-probe streamed|held DIR/ FIRST LAST NSIGMA OUTPUT

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "background/image_stack.h"
#include "support/held_stack.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The phases as the table names them: reading (and summing), threshold,
// regions, writing, and the whole step.
struct Phases {
  double read = 0, threshold = 0, regions = 0, write = 0, total = 0;
  double thresholdVoxels = 0;
  std::size_t count = 0;
  std::size_t imagesCounted = 0;  // the held search labels every image
};

Phases runStreamed(const std::string& dir, uint16_t first, uint16_t last, float nsigma,
                   const std::string& output) {
  const auto start = std::chrono::steady_clock::now();
  ImageStack stack(dir, output, first, last);
  stack.subtract(nsigma);
  stack.writedenoised();
  Phases p;
  p.total = secondsSince(start);
  const ImageStack::Times& t = stack.times();
  p.read = t.reading + t.sums;
  p.threshold = t.threshold;
  p.regions = t.regions;
  p.write = t.writing;
  p.thresholdVoxels = static_cast<double>(t.voxelsThresholded);
  p.count = stack.regionCount();
  p.imagesCounted = t.imagesCounted;
  return p;
}

Phases runHeld(const std::string& dir, uint16_t first, uint16_t last, float nsigma,
               const std::string& output) {
  Phases p;
  const auto start = std::chrono::steady_clock::now();
  HeldStack stack(dir, output, first, last);
  stack.calcnoise();
  p.read = secondsSince(start);
  std::vector<uint8_t> zeroed(stack.labels.size(), 0);
  auto phase = std::chrono::steady_clock::now();
  stack.applyThreshold(nsigma, zeroed);
  p.threshold = secondsSince(phase);
  phase = std::chrono::steady_clock::now();
  stack.findRegions(zeroed);
  p.regions = secondsSince(phase);
  phase = std::chrono::steady_clock::now();
  stack.writedenoised();
  p.write = secondsSince(phase);
  p.total = secondsSince(start);
  p.thresholdVoxels = static_cast<double>(stack.labels.size());
  p.count = stack.regions.size();
  p.imagesCounted = stack.images.size();
  return p;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string design = argc == 7 ? argv[1] : "";
  if (design != "streamed" && design != "held") {
    std::cerr << "usage: vexlar-stack-probe streamed|held DIR/ FIRST LAST NSIGMA OUTPUT\n";
    return 2;
  }
  const auto first = static_cast<uint16_t>(std::atoi(argv[3]));
  const auto last = static_cast<uint16_t>(std::atoi(argv[4]));
  const auto nsigma = static_cast<float>(std::atof(argv[5]));
  std::ostringstream quiet;
  std::streambuf* saved = std::cout.rdbuf(quiet.rdbuf());
  const Phases p = design == "streamed" ? runStreamed(argv[2], first, last, nsigma, argv[6])
                                        : runHeld(argv[2], first, last, nsigma, argv[6]);
  std::cout.rdbuf(saved);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << "design " << design << "\nframes " << last - first << "\nregions " << p.count
            << "\nimages_counted " << p.imagesCounted << "\nread_s " << p.read << "\nthreshold_s "
            << p.threshold << "\nregions_s " << p.regions << "\nwrite_s " << p.write << "\ntotal_s "
            << p.total << "\nthreshold_ns_per_voxel " << p.threshold / p.thresholdVoxels * 1e9
            << "\npeak_rss_kb " << usage.ru_maxrss << "\n";
  return 0;
}
