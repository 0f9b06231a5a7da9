// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The noise threshold of the background step. Counts follow Poisson statistics, so a
// position with mean count mu along the stack has a standard deviation of sqrt(mu);
// whatever stays below mu + nsigma * sqrt(mu) is background.

// The threshold of a position with mean `mean`: mean + nsigma * sqrt(mean), formed in
// single precision in that order and truncated toward zero. UINT32_MAX stands for any
// threshold of 2^32 or more.
uint32_t noiseThreshold(float mean, float nsigma);

// noiseThreshold of every position's mean.
std::vector<uint32_t> noiseThresholds(std::span<const float> means, float nsigma);

// Sets every value of one image that is below its position's threshold to 0:
// `values` and `thresholds` are indexed alike and of the same length. A value equal
// to its threshold stays, and a position of threshold 0 keeps even its zeros.
void applyThresholds(std::span<uint16_t> values, std::span<const uint32_t> thresholds);
