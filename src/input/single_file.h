#pragma once

#include <cstdint>
#include <string>

// Converts one file into one CBF file named exactly `outputName`: read as TIFF if
// libtiff can open it, else as a raw read-out file (decided by content, not by
// name), expanded with divisor `longPixelDivisor`. `verbose` reaches the raw reader.
// Throws FileMissing when the file opens neither way, ImageFormat for a rejected
// TIFF, BadFrame for an incomplete raw frame, OutputFailure when the CBF cannot be
// written.
void convertSingleFile(const std::string& inputName, const std::string& outputName, bool verbose,
                       int16_t longPixelDivisor);
