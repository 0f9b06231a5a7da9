// SPDX-License-Identifier: BSD-3-Clause
#include "input/tiff_frame.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "errors/exceptions.h"
#include "image/quad_geometry.h"

namespace {

// Ties the handle to scope: each return or throw in readTiffFrame closes the file. unique_ptr
// skips the deleter for null, so a failed TIFFOpen closes nothing.
struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Memory from _TIFFmalloc has to go back through _TIFFfree, and a unique_ptr to void needs a
// deleter of its own in any case.
struct TiffBufferFree {
  void operator()(void* buffer) const { _TIFFfree(buffer); }
};
using TiffBuffer = std::unique_ptr<void, TiffBufferFree>;

// Printing through "%s" keeps a percent sign in `line` from being taken as a format; the flush
// puts the line out before the exception leaves.
[[noreturn]] void reject(const std::string& line, const char* why) {
  std::printf("%s", line.c_str());
  std::fflush(stdout);
  throw myExcepts::ImageFormat(why);
}

// Values are reserved up to this many at once and grow with the rows actually
// decoded, so that a small compressed file declaring a huge image cannot claim
// memory for pixels it does not hold.
constexpr std::size_t kReserveLimit = std::size_t{1} << 24;

}  // namespace

// Checks the tags first and decodes afterwards, so a refused image costs no pixel memory. `order`
// keeps its default, host, because libtiff delivers 16-bit samples already swapped.
RawFrame readTiffFrame(const std::string& fileName) {
  // This setting is global to libtiff and stays in force after the return; errors still reach
  // libtiff's error handler.
  TIFFSetWarningHandler(nullptr);
  const TiffPtr tiff(TIFFOpen(fileName.c_str(), "r"));
  // FileMissing makes readAnyFrame try the raw reader, or refuse a file with a TIFF signature. The
  // ImageFormat thrown by the later checks passes through it and ends the conversion.
  if (!tiff) {
    std::printf("*** Error: Could not open \"%s\". Exiting.\n", fileName.c_str());
    std::fflush(stdout);
    throw myExcepts::FileMissing(fileName);
  }

  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bitsPerSample = 0;
  // TIFFGetField stores through an untyped variable argument, so each variable must have exactly
  // the tag's type: 32 bits for the dimensions, 16 for the depth.
  if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1)
    reject("File Format Error: 'width' not declared in file header. Exiting\n",
           "Missing width in TIFF file");
  if (TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1)
    reject("File Format Error: 'height' not declared in file header. Exiting\n",
           "Missing height in TIFF file");
  if (TIFFGetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bitsPerSample) != 1)
    reject("File Format Error: 'bitsPerPixel' not declared in file header. Exiting\n",
           "Missing pixel depth in TIFF file");
  if (bitsPerSample != 8 && bitsPerSample != 16)
    reject("Error: Only TIFF images with 8 and 16 bits per pixel supported. Exiting\n",
           "Missing not (8 or 16) bits in TIFF file");

  // Frames carry 16-bit dimensions and one value per pixel; rows are read one
  // scanline at a time, which libtiff cannot do for tiled images.
  uint16_t samplesPerPixel = 1;
  // The Defaulted form supplies the standard's value for an absent tag, so a file without
  // SamplesPerPixel counts as having one.
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
  // Must come before the narrowing to uint16_t below, where a width of 65536 would turn into 0.
  if (width > 65535 || height > 65535)
    reject("*** Error: TIFF images wider or taller than 65535 pixels are not supported. Exiting\n",
           "Image larger than 65535 pixels in TIFF file");
  if (samplesPerPixel != 1)
    reject("*** Error: Only TIFF images with one sample per pixel supported. Exiting\n",
           "More than one sample per pixel in TIFF file");
  if (TIFFIsTiled(tiff.get()))
    reject("*** Error: Tiled TIFF images are not supported. Exiting\n", "Tiled TIFF file");

  // Only counts are converted: unsigned integers with 0 as black. Signed or
  // floating-point samples, inverted grey, palette indices and further pages would
  // all be converted into wrong or missing data.
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  if (sampleFormat != SAMPLEFORMAT_UINT)
    reject("*** Error: Only TIFF images of unsigned integer samples supported, not SampleFormat " +
               std::to_string(sampleFormat) + ". Exiting\n",
           "Signed or floating-point samples in TIFF file");
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  // An absent Photometric tag is accepted as 0-is-black; only a tag that is present and says
  // otherwise is refused.
  if (TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric) == 1 &&
      photometric != PHOTOMETRIC_MINISBLACK)
    reject("*** Error: Only grey-scale TIFF images with 0 as black supported, not Photometric " +
               std::to_string(photometric) + ". Exiting\n",
           "Not a grey-scale image with 0 as black in TIFF file");
  const tdir_t pages = TIFFNumberOfDirectories(tiff.get());
  if (pages != 1)
    reject("*** Error: TIFF file holds " + std::to_string(pages) +
               " pages; only single images supported. Exiting\n",
           "Several pages in TIFF file");
  if (expandedPixelCount(width, height) > kMaxImagePixels)
    reject("*** Error: TIFF image " + std::to_string(width) + " x " + std::to_string(height) +
               " is larger than one CBF image once widened. Exiting\n",
           "Image too large in TIFF file");

  RawFrame frame;
  frame.width = static_cast<uint16_t>(width);
  frame.height = static_cast<uint16_t>(height);
  std::printf("# Opening TIFF image \"%s\" %u x %u, %u bits per pixel\n", fileName.c_str(),
              static_cast<unsigned>(frame.width), static_cast<unsigned>(frame.height),
              static_cast<unsigned>(bitsPerSample));

  // The copy below takes `needed` bytes from each line: 1000 pixels of 16 bits need 2000. Testing
  // for <= 0 first keeps a negative size from becoming huge in the cast.
  const tmsize_t lineSize = TIFFScanlineSize(tiff.get());
  const std::size_t needed = std::size_t{width} * (bitsPerSample / 8);
  if (lineSize <= 0 || static_cast<std::size_t>(lineSize) < needed)
    reject("*** Error: TIFF scanlines shorter than the image width. Exiting\n",
           "Inconsistent scanline size in TIFF file");
  // One buffer serves all rows. _TIFFmalloc reports failure with null instead of throwing.
  const TiffBuffer line(_TIFFmalloc(lineSize));
  if (!line) throw std::bad_alloc();

  // 2000 x 3000 reserves all 6,000,000 values at once; 40000 x 40000 reserves only 16,777,216, and
  // the vector grows from there.
  frame.values.reserve(std::min(std::size_t{width} * height, kReserveLimit));
  for (uint32_t r = 0; r < height; ++r) {
    // Rows are requested in ascending order, as compressed strips decode sequentially. A failed
    // row discards the rows already decoded, so no partial frame is returned.
    if (TIFFReadScanline(tiff.get(), line.get(), r, 0) < 0) {
      std::printf("*** Error: Cannot read row %u of TIFF image \"%s\". Exiting\n",
                  static_cast<unsigned>(r), fileName.c_str());
      std::fflush(stdout);
      throw myExcepts::ImageFormat(fileName);
    }
    // 8-bit samples are widened without scaling: a count of 200 stays 200.
    if (bitsPerSample == 8) {
      const auto* samples = static_cast<const uint8_t*>(line.get());
      frame.values.insert(frame.values.end(), samples, samples + width);
    } else {
      const auto* samples = static_cast<const uint16_t*>(line.get());
      frame.values.insert(frame.values.end(), samples, samples + width);
    }
  }
  return frame;
}
