// SPDX-License-Identifier: BSD-3-Clause
// Writing the stack after the background step, one CBF file per frame.

#include "background/denoised.h"

#include <algorithm>

#include "background/image_stack.h"
#include "cbf/cbf_writer.h"
#include "image/quad_geometry.h"
#include "input/read_ahead.h"
#include "progress/progress.h"
#include "series/file_naming.h"

namespace {

// The lines of the expanded image that come from read-out lines at the chip
// borders: 0, 255, 256 and 511 of every block of 512.
std::vector<int32_t> chipEdgeLines(int32_t readoutSize, int32_t expanded) {
  std::vector<int32_t> lines;
  for (int32_t c = 0; c < readoutSize; ++c) {
    // A read-out of 514 lines keeps c = 0, 255, 256, 511 and 512, the last because 512 % 512 is 0
    // and so opens a second block.
    const int32_t inBlock = c % 512;
    if (inBlock != 0 && inBlock != 255 && inBlock != 256 && inBlock != 511) continue;
    const ExpandedSpan span = expandedSpan(c);
    // The second bound drops lines past the image, since markChipEdges uses these indexes
    // unchecked.
    for (int32_t k = span.start; k < span.start + span.count && k < expanded; ++k)
      lines.push_back(k);
  }
  return lines;
}

constexpr int32_t kMark = -1;

}  // namespace

void markChipEdges(Image<int32_t>& image, uint16_t readoutWidth, uint16_t readoutHeight) {
  for (const int32_t x : chipEdgeLines(readoutWidth, image.width))
    for (int32_t y = 0; y < image.height; ++y)
      image.pixels[std::size_t(y) * image.width + x] = kMark;
  for (const int32_t y : chipEdgeLines(readoutHeight, image.height))
    std::fill_n(image.pixels.begin() + std::ptrdiff_t(y) * image.width, image.width, kMark);
}

void ImageStack::writedenoised() {
  Image<uint16_t> source;
  Image<int32_t> image;
  startPass();
  for (std::size_t z = 0; z < imageCount(); ++z) {
    denoisedImage(z, source);
    timed(times_.writing, [&] {
      // The copy widens the values to signed 32 bits, because the mark -1 does not fit in unsigned
      // 16 bits; both buffers are reused from frame to frame.
      image.pixels.assign(source.pixels.begin(), source.pixels.end());
      image.width = source.width;
      image.height = source.height;
      // The bare width and height are the stack's read-out size, not the size of the expanded
      // image.
      markChipEdges(image, width, height);
      writeCbf(denoisedCbfName(output, static_cast<uint16_t>(first + static_cast<int32_t>(z)),
                               static_cast<uint16_t>(last)),
               image);
    });
    showRead(2, z);
  }
  // Once the window is dropped, a later denoisedImage call on a stack of files opens a fresh pass.
  pass_.reset();
  progress_.reset();
}
