#pragma once

#include <string>

#include "image/image.h"

// The fixed mini-header of every file, 18 lines in the PILATUS_1.2 convention.
extern const char* const kCbfHeaderContents;

// Writes `image` as a CBF file named `fileName`: one data block named after the
// file (path included), category "array_data" with the PILATUS_1.2 header and the
// pixels as byte-offset compressed signed 32-bit integers, fastest dimension
// `width`. The file appears under its name only once completely written; an older
// file of that name is replaced then. Prints nothing on success.
// Throws OutputFailure after a "*** Error" line naming the file when it cannot be
// created or completely written.
void writeCbf(const std::string& fileName, const Image<int32_t>& image);
