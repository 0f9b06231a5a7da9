// SPDX-License-Identifier: BSD-3-Clause
#include "input/single_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <iostream>

#include "cbf/cbf_writer.h"
#include "errors/exceptions.h"
#include "image/image.h"
#include "input/raw_frame.h"
#include "input/tiff_frame.h"

namespace {

[[noreturn]] void refuse(const std::string& line, const std::string& why) {
  std::cout << line << std::flush;
  throw myExcepts::ImageFormat(why);
}

// True when the file begins with the signature of a TIFF ("II*\0", "MM\0*") or a
// BigTIFF ("II+\0", "MM\0+") image.
bool hasTiffSignature(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 4> head{};
  const ssize_t got = ::read(fd, head.data(), head.size());
  ::close(fd);
  if (got != 4) return false;
  for (const char* signature : {"II*\0", "MM\0*", "II+\0", "MM\0+"})
    if (std::memcmp(head.data(), signature, 4) == 0) return true;
  return false;
}

RawFrame readAnyFrame(const std::string& inputName, bool verbose) {
  // libtiff reads from the file before it decides, so what it took from a pipe or a
  // device would be lost to the raw reader: only regular files are converted.
  struct stat info {};
  if (::stat(inputName.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
    refuse("*** Error: File " + inputName +
               " is not a regular file (a pipe or a device); convert a copy of it. Exiting\n",
           inputName + " is not a regular file");
  const bool tiff = hasTiffSignature(inputName);
  try {
    return readTiffFrame(inputName);
  } catch (const myExcepts::FileMissing&) {
    // A file that begins like a TIFF image is one, even when libtiff cannot read it
    // (a lost directory): reading it as a raw frame would convert garbage.
    if (tiff)
      refuse("*** Error: File " + inputName +
                 " begins like a TIFF image, but libtiff cannot read it. Exiting\n",
             inputName);
    // Left in the file's byte order: the expansion swaps the values as it goes.
    uint64_t maxIndex = 0;
    RawFrame frame;
    readRawFrame(inputName, verbose, maxIndex, frame, ByteOrder::bigEndian);
    return frame;
  }
}

}  // namespace

void convertSingleFile(const std::string& inputName, const std::string& outputName, bool verbose,
                       int16_t longPixelDivisor) {
  const RawFrame frame = readAnyFrame(inputName, verbose);
  Image<int32_t> image;
  image.assignExpansion(frame.values, frame.width, frame.height, longPixelDivisor, frame.order);
  writeCbf(outputName, image);
}
