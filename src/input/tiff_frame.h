// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>

#include "input/raw_frame.h"

// Reads a grey-scale TIFF image of 8 or 16 bits per sample, one sample per pixel,
// stored in strips, through libtiff (which handles byte order and compression),
// and prints "# Opening TIFF image ..." with its size and depth.
// Throws FileMissing, after "*** Error: Could not open ...", when libtiff cannot
// open the file (libtiff's own line goes to standard error); ImageFormat, after
// its line, when width, height or depth is missing or unsupported, the image is
// larger than 65535 pixels either way, has more than one sample per pixel, is
// tiled, or a row cannot be decoded.
RawFrame readTiffFrame(const std::string& fileName);
