// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/image.h"

// The fixed mini-header of every file, 18 lines in the PILATUS_1.2 convention.
extern const char* const kCbfHeaderContents;

// Writes `image` as a CBF file named `fileName`: one data block named after the
// file (cifBlockName), category "array_data" with the PILATUS_1.2 header and the
// pixels as byte-offset compressed signed 32-bit integers, fastest dimension
// `width`. The file appears under its name only once completely written; an older
// file of that name is replaced then. Prints nothing on success.
// Throws OutputFailure after a "*** Error" line naming the file when it cannot be
// created or completely written, or when CBFlib could not compress it safely
// (overrunsByteOffsetBuffer).
void writeCbf(const std::string& fileName, const Image<int32_t>& image);

// The CIF data block name for a file: `fileName` itself, path included, when it is a
// valid block name (1 to 75 characters, none of them blank or a control character);
// else its base name with blanks and control characters replaced by '_', cut to its
// last 75 characters. CBFlib cannot read back a file whose block name breaks these
// rules.
std::string cifBlockName(const std::string& fileName);

// True when CBFlib 0.9.7's byte-offset compressor would write past the end of its
// output buffer for these `count` values: when almost every delta among the first
// 4/7 of them needs the 7-byte code, or a 7-byte code comes where the compressor
// checked room for only 4 bytes per remaining value.
bool overrunsByteOffsetBuffer(const int32_t* pixels, std::size_t count);
