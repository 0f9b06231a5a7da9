// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// SplitMix64 with the few distributions the sample generators need: small, fast and
// the same on every platform, unlike the standard library's distributions.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double low, double high) { return low + (high - low) * uniform(); }
  double normal() {
    const double u1 = std::max(uniform(), 1e-300);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * uniform());
  }
  uint32_t poisson(double mean) {
    if (mean <= 0.0) return 0;
    // Many counts: the normal approximation is close enough and much faster.
    if (mean > 40.0)
      return static_cast<uint32_t>(std::max(0.0, std::round(mean + std::sqrt(mean) * normal())));
    // Knuth: count uniform factors until their product drops below exp(-mean).
    const double limit = std::exp(-mean);
    uint32_t k = 0;
    double product = uniform();
    while (product > limit) {
      product *= uniform();
      ++k;
    }
    return k;
  }

 private:
  uint64_t state_;
};

// A seed for one stream of numbers of one frame, so that every frame can be made alone.
inline uint64_t streamSeed(uint64_t seed, uint64_t number, uint64_t stream) {
  Random r(seed ^ (number * 0xD1B54A32D192ED03ull) ^ (stream << 56));
  return r.next();
}
