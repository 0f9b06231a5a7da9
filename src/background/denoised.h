// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>

#include "image/image.h"

// Sets to -1 every line of `image`, an expanded stack image, that comes from a
// read-out line at a chip border: read-out lines 0, 255, 256 and 511 of every block
// of 512, in both directions, for a read-out of readoutWidth x readoutHeight. The
// mark tells processing programs that these pixels hold no measurement of their own.
void markChipEdges(Image<int32_t>& image, uint16_t readoutWidth, uint16_t readoutHeight);
