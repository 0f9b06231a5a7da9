// SPDX-License-Identifier: BSD-3-Clause
#include "background/threshold.h"

#include <algorithm>
#include <cmath>

uint32_t noiseThreshold(float mean, float nsigma) {
  const float s = std::sqrt(mean);
  const float t = s * nsigma;
  const float u = t + mean;
  // Every stored value is below 2^16, so any larger threshold zeroes them alike.
  if (!(u < 4294967296.0f)) return UINT32_MAX;
  return u > 0.0f ? static_cast<uint32_t>(u) : 0;
}

std::vector<uint32_t> noiseThresholds(std::span<const float> means, float nsigma) {
  std::vector<uint32_t> thresholds(means.size());
  std::transform(means.begin(), means.end(), thresholds.begin(),
                 [nsigma](float m) { return noiseThreshold(m, nsigma); });
  return thresholds;
}

// One pass over every voxel of the stack, image by image: where the processor has
// AVX2 a version for it is chosen when the program starts.
__attribute__((target_clones("avx2", "default"))) void applyThresholds(
    std::span<uint16_t> values, std::span<const uint32_t> thresholds) {
  uint16_t* v = values.data();
  const uint32_t* t = thresholds.data();
  const std::size_t count = values.size();
  for (std::size_t p = 0; p < count; ++p) v[p] = v[p] < t[p] ? uint16_t{0} : v[p];
}
