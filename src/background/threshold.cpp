// SPDX-License-Identifier: BSD-3-Clause
// The noise threshold of the background step. Counts follow Poisson statistics, so
// a position with mean count mu along the stack has a standard deviation of
// sqrt(mu); whatever stays below mu + nsigma * sqrt(mu) is background.

#include <algorithm>
#include <cmath>
#include <iostream>

#include "background/image_stack.h"

uint32_t noiseThreshold(float mean, float nsigma) {
  const float s = std::sqrt(mean);
  const float t = s * nsigma;
  const float u = t + mean;
  // Every stored value is below 2^16, so any larger threshold zeroes them alike.
  if (!(u < 4294967296.0f)) return UINT32_MAX;
  return u > 0.0f ? static_cast<uint32_t>(u) : 0;
}

void ImageStack::calcnoise() {
  const std::size_t positions = mean.size();
  for (const Image<uint16_t>& image : images) {
    const uint16_t* values = image.pixels.data();
    for (std::size_t p = 0; p < positions; ++p) mean[p] += static_cast<float>(values[p]);
  }
  const auto n = static_cast<float>(images.size());
  std::transform(mean.begin(), mean.end(), mean.begin(), [n](float m) { return m / n; });
}

void ImageStack::applyThreshold(float nsigma, std::vector<uint8_t>& zeroed) {
  const std::size_t positions = mean.size();
  for (std::size_t p = 0; p < positions; ++p) {
    const uint32_t threshold = noiseThreshold(mean[p], nsigma);
    if (threshold == 0) continue;
    for (std::size_t z = 0; z < images.size(); ++z) {
      uint16_t& value = images[z].pixels[p];
      if (value < threshold) {
        value = 0;
        zeroed[z * positions + p] = 1;
      }
    }
  }
}

void ImageStack::subtract(float nsigma) {
  std::cout << "---> Calculating noise along pixels\n";
  calcnoise();
  std::vector<uint8_t> zeroed(voxelCount_, 0);
  std::cout << "---> zeroing all pixels below mu+ " << static_cast<double>(nsigma) << " sigma\n";
  applyThreshold(nsigma, zeroed);
  findRegions(zeroed);
}
