#include "input/single_file.h"

#include "cbf/cbf_writer.h"
#include "errors/exceptions.h"
#include "image/image.h"
#include "input/raw_frame.h"
#include "input/tiff_frame.h"

namespace {

RawFrame readAnyFrame(const std::string& inputName, bool verbose) {
  try {
    return readTiffFrame(inputName);
  } catch (const myExcepts::FileMissing&) {
    uint64_t maxIndex = 0;
    return readRawFrame(inputName, verbose, maxIndex);
  }
}

}  // namespace

void convertSingleFile(const std::string& inputName, const std::string& outputName, bool verbose,
                       int16_t longPixelDivisor) {
  const RawFrame frame = readAnyFrame(inputName, verbose);
  const Image<int32_t> image(frame.values, frame.width, frame.height, longPixelDivisor);
  writeCbf(outputName, image);
}
