// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nxmx/nxmx_file.h"

// The command line of vexlar-nxmx. -d, -r, -c, -s, -X and -v mean what they mean
// to vexlar and take their values the same way (attached, "-s4", or as the next
// argument); -e names the experiment description and -o the NXmx file, both
// required; -z picks the compression. -c and -s default to the description's raw
// range and sum; -X accepts only 1 (its default), the divisor that keeps the pixels
// counts, as every reader of NXmx takes them. -q or --quiet turns off the progress
// shown on a terminal. Unlike vexlar's, every option is matched whole ("-verbose"
// is no -v) and every number is read strictly (arguments/strict_number.h): "-s 2x"
// and "-X 1.5" are refused, not read as 2 and 1.
//
// -h, -? and --help ask for the usage text, --version for the version: parsing
// stops there and `request` says which. A bad command line (an unknown option, a
// missing or bad value, an operand: the program takes none) stops it too, with
// `request` refused and `refusal` saying what is wrong in one line, for
// refuseCommandLine. Nothing is printed here.
struct NxmxOptions {
  NxmxOptions(int argc, const char* const argv[]);

  enum class Request { convert, help, version, refused };
  Request request = Request::convert;
  std::string refusal;

  bool verbose = false;
  bool quiet = false;
  std::string description;
  std::string output;
  std::string dir = "./";
  std::string root = "frame_value_";
  std::optional<uint16_t> first;
  std::optional<uint16_t> last;
  std::optional<uint16_t> sum;
  int16_t longPixelDivisor = 1;
  Compression compression = Compression::bitshuffleLz4;

 private:
  // Reads the arguments into the fields; the refusal, else "".
  std::string parse(int argc, const char* const argv[]);
  // Reads `value` into the option `flag` takes; the refusal when it is not one the
  // option takes, else "".
  std::string take(char flag, const std::string& value);
};

// The usage text and an empty line on standard output, flushed.
void printNxmxUsage();
// "vexlar-nxmx (vexlar) VERSION", flushed.
void printNxmxVersion();
