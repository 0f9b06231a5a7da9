// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <vector>

// The expanded image a read-out must become, computed the other way round from
// the program: for every output pixel, find the read-out pixel it shows.
struct ReferenceImage {
  std::vector<int32_t> pixels;
  int32_t width = 0;
  int32_t height = 0;
};
ReferenceImage referenceExpansion(const std::vector<uint16_t>& values, int32_t w, int32_t h,
                                  int32_t s);
