// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nxmx/nxmx_file.h"

// The command line of vexlar-nxmx. -d, -r, -c, -s, -X and -v mean what they mean
// to vexlar and are read the same way (a value attached, "-s4", or as the next
// argument); -e names the experiment description and -o the NXmx file, both
// required; -z picks the compression. -c and -s default to the description's raw
// range and sum; -X accepts only 1 (its default), the divisor that keeps the pixels
// counts, as every reader of NXmx takes them.
//
// -h, -? and --help ask for the usage text, --version for the version: parsing
// stops there and `request` says which. An argument that is neither an option nor
// its value is refused. On a bad command line the error line and usage text go to
// standard output and `myExcepts::Usage` is thrown.
struct NxmxOptions {
  NxmxOptions(int argc, const char* const argv[]);

  enum class Request { convert, help, version };
  Request request = Request::convert;

  bool verbose = false;
  std::string description;
  std::string output;
  std::string dir = "./";
  std::string root = "frame_value_";
  std::optional<uint16_t> first;
  std::optional<uint16_t> last;
  std::optional<uint16_t> sum;
  int16_t longPixelDivisor = 1;
  Compression compression = Compression::bitshuffleLz4;
};

// The usage text and an empty line, flushed.
void printNxmxUsage();
// "vexlar-nxmx (vexlar) VERSION", flushed.
void printNxmxVersion();
