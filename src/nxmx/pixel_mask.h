// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <vector>

#include "experiment/experiment.h"

// NXmx pixel_mask bits (0 is a good pixel). The widened chip cross is marked as a
// gap (bit 0): its pixels are copies of one long read-out pixel, not pixels of their
// own. The description's untrusted regions are user-defined (bit 8), as the NeXus
// definition has it. DIALS excludes a pixel for any bit; XDS through durin only for
// bits 0-7, so the cross reaches XDS from the file and the regions need UNTRUSTED
// lines in XDS.INP.
inline constexpr uint32_t kMaskChipCross = 1u << 0;
inline constexpr uint32_t kMaskUntrusted = 1u << 8;

// The mask of a `width` x `height` expanded image (row by row): the expanded lines
// made from long read-out rows and columns, and every region of `untrusted` as
// docs/experiment.md defines it, clipped to the image.
std::vector<uint32_t> pixelMask(int32_t width, int32_t height,
                                const std::vector<UntrustedRegion>& untrusted);
