#include "entries.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "errors/exceptions.h"
#include "image/image.h"
#include "input/raw_frame.h"
#include "input/tiff_frame.h"

namespace {

// One scratch file per process for the readers, which take file names.
const std::string& scratchFile() {
  static const std::string path = [] {
    std::string pattern = "/tmp/vexlar-fuzz-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    return pattern;
  }();
  return path;
}

void writeScratch(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(scratchFile().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

void expandAndSum(const RawFrame& frame, int16_t divisor) {
  const Image<int32_t> image(frame.values, frame.width, frame.height, divisor);
  Image<int32_t> sum = image;
  image.addTo(sum);
  const Image<uint16_t> stacked(frame.values, frame.width, frame.height, 3);
  Image<uint16_t> stackedSum = stacked;
  stacked.addTo(stackedSum);
}

}  // namespace

void quietFuzzOutput() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  TIFFSetErrorHandler(nullptr);
}

int fuzzRawFrame(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto divisor = static_cast<int16_t>(data[0] << 8 | data[1]);
  if ((divisor & 0xFF) == 0) divisor = 3;  // rejected by the command line
  writeScratch(data + 2, size - 2);
  try {
    uint64_t maxIndex = 0;
    const RawFrame frame = readRawFrame(scratchFile(), true, maxIndex);
    if (maxIndex >= frame.values.size()) std::abort();
    expandAndSum(frame, divisor);
  } catch (const myExcepts::myException&) {
  }
  return 0;
}

int fuzzTiffFrame(const uint8_t* data, size_t size) {
  writeScratch(data, size);
  try {
    const RawFrame frame = readTiffFrame(scratchFile());
    if (frame.values.size() != std::size_t{frame.width} * frame.height) std::abort();
    expandAndSum(frame, 3);
  } catch (const myExcepts::myException&) {
  }
  return 0;
}

int fuzzCommandLine(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"vexlar"};
  std::string current;
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<const char*> argv(args.size());
  std::transform(args.begin(), args.end(), argv.begin(),
                 [](const std::string& a) { return a.c_str(); });
  try {
    const ProgramOptions options(static_cast<int>(argv.size()), argv.data());
    if (!options.printBuilt && options.output.empty()) std::abort();
    if (!options.printBuilt && options.infile.empty() && options.first > options.last) std::abort();
    if (!options.printBuilt && ((options.longPixelDivisor & 0xFF) == 0 || options.sum == 0))
      std::abort();
  } catch (const myExcepts::Usage&) {
  }
  return 0;
}
