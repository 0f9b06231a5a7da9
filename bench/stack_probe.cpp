// SPDX-License-Identifier: BSD-3-Clause
// Runs the background step in-process exactly as vexlar does after a series, and
// reports the bytes of the step's own arrays next to the process's peak memory.
//
// usage: vexlar-stack-probe DIR/ FIRST LAST NSIGMA OUTPUT

#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
#include <numeric>
#include <sstream>

#include "background/image_stack.h"

int main(int argc, char* argv[]) {
  if (argc != 6) {
    std::cerr << "usage: vexlar-stack-probe DIR/ FIRST LAST NSIGMA OUTPUT\n";
    return 2;
  }
  std::ostringstream quiet;
  std::streambuf* saved = std::cout.rdbuf(quiet.rdbuf());
  ImageStack stack(argv[1], argv[5], static_cast<uint16_t>(std::atoi(argv[2])),
                   static_cast<uint16_t>(std::atoi(argv[3])));
  stack.subtract(static_cast<float>(std::atof(argv[4])));
  stack.writedenoised();
  std::cout.rdbuf(saved);

  const std::size_t images = std::accumulate(
      stack.images.begin(), stack.images.end(), std::size_t{0},
      [](std::size_t sum, const Image<uint16_t>& image) { return sum + image.pixels.size() * 2; });
  const std::size_t labels = stack.labels.size() * sizeof(uint16_t);
  const std::size_t zeroed = stack.labels.size();  // one flag byte per voxel
  std::size_t voxels = 0;
  for (const auto& [label, region] : stack.regions) voxels += region.size();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << "images_bytes " << images << "\nlabels_bytes " << labels << "\nzeroed_bytes "
            << zeroed << "\nvoxel_records " << voxels << "\nvoxel_bytes " << voxels * sizeof(Voxel)
            << "\narrays_bytes " << images + labels + zeroed + voxels * sizeof(Voxel)
            << "\npeak_rss_kb " << usage.ru_maxrss << "\n";
  return 0;
}
