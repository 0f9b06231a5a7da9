// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <string>

// Converts one file into one CBF file named exactly `outputName`: read as TIFF if
// libtiff can open it, else as a raw read-out file (decided by content, not by
// name), expanded with divisor `longPixelDivisor`. `verbose` reaches the raw reader.
// A file that begins with a TIFF signature is never read as raw.
// Throws FileMissing when the file opens neither way; ImageFormat, after an
// "*** Error" line, for a rejected TIFF, a TIFF libtiff cannot open, or input that
// is not a regular file (a pipe or a device); BadFrame for an incomplete raw frame;
// OutputFailure when the CBF cannot be written.
void convertSingleFile(const std::string& inputName, const std::string& outputName, bool verbose,
                       int16_t longPixelDivisor);
