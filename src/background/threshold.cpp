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

namespace {

// One pass over the voxels of an image: where the processor has AVX2 a version for
// it is chosen when the program starts. Kept internal, since clang gives clones of
// a function declared elsewhere without the attribute no symbol under its name.
__attribute__((target_clones("avx2", "default"))) void zeroBelow(uint16_t* v, const uint32_t* t,
                                                                 std::size_t count) {
  for (std::size_t p = 0; p < count; ++p) v[p] = v[p] < t[p] ? uint16_t{0} : v[p];
}

}  // namespace

void applyThresholds(std::span<uint16_t> values, std::span<const uint32_t> thresholds) {
  zeroBelow(values.data(), thresholds.data(), values.size());
}
