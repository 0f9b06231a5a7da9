// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx/nxmx_options.h"

#include <iostream>

#include "arguments/strict_number.h"

namespace {

// Turns the argument vector into option fields, or into one line that says why it was refused. The
// constructor runs parse, which walks the arguments from left to right, splits each flag letter
// from its value and hands both to take, which checks the value and stores it. An empty string
// means success at every level, so the first non-empty one ends the walk and becomes the refusal.
// Fields stored before that point keep their values, so a caller must look at the request before
// using them.
std::string invalid(const std::string& value, char flag, const std::string& wanted) {
  return "invalid value '" + value + "' for option '-" + flag + "' (" + wanted + ")";
}

}  // namespace

NxmxOptions::NxmxOptions(int argc, const char* const argv[]) {
  refusal = parse(argc, argv);
  // Help and version return an empty refusal too, so the request that parse set for them survives
  // this line.
  if (!refusal.empty()) request = Request::refused;
}

std::string NxmxOptions::parse(int argc, const char* const argv[]) {
  for (int pos = 1; pos < argc; ++pos) {
    const std::string arg = argv[pos];
    // Returning here skips the checks for -e and -o below, so help works without them. A bad
    // argument further left is still refused first.
    if (arg == "--help" || arg == "-h" || arg == "-?") {
      request = Request::help;
      return "";
    }
    if (arg == "--version") {
      request = Request::version;
      return "";
    }
    if (arg == "--quiet" || arg == "-q") {
      quiet = true;
      continue;
    }
    if (arg == "-v") {
      verbose = true;
      continue;
    }
    // A lone "-" is an operand too. After "--" the message names the argument that follows, if
    // there is one: "-- x" reports 'x'.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--")
      return "unexpected operand '" + (arg == "--" && pos + 1 < argc ? argv[pos + 1] : arg) +
             "': every argument is an option or its value";
    // Only letters that take a value pass, so "-qv" and "-verbose" end here instead of being read
    // as -q or -v.
    if (arg.starts_with("--") || std::string("edrocsXz").find(arg[1]) == std::string::npos)
      return "unrecognized option '" + arg + "'";
    std::string value;
    if (arg.size() > 2) {
      value = arg.substr(2);
    } else if (pos + 1 < argc) {
      // The next argument is taken whatever it starts with, so "-X -1" hands -1 to take; advancing
      // pos keeps the loop from reading it again as an option.
      value = argv[++pos];
    } else {
      return "option '" + arg + "' needs a value";
    }
    if (std::string why = take(arg[1], value); !why.empty()) return why;
  }
  // take refuses an empty name, so an empty field here means the option was not given.
  if (description.empty()) return "no experiment description: -e FILE is needed";
  if (output.empty()) return "no NXmx file to write: -o FILE is needed";
  return "";
}

std::string NxmxOptions::take(char flag, const std::string& value) {
  switch (flag) {
    case 'e':
      description = value;
      return value.empty() ? "option '-e' needs a file name" : "";
    case 'o':
      output = value;
      return value.empty() ? "option '-o' needs a file name" : "";
    case 'd':
      dir = value;
      return "";
    case 'r':
      root = value;
      return "";
    case 'c': {
      const auto range = parseFrameRange(value);
      if (!range) return invalid(value, flag, "A:B or A-B, frame numbers 0 to 65535");
      if (range->first > range->second)
        return "invalid value '" + value + "' for option '-c' (the first frame is above the last)";
      // Both ends are stored together, so first and last are either both set or both absent.
      first = range->first;
      last = range->second;
      return "";
    }
    case 's': {
      const auto s = parseWhole(value, 1, 65535);
      if (!s) return invalid(value, flag, "a whole number, 1 to 65535");
      sum = static_cast<uint16_t>(*s);
      return "";
    }
    case 'X': {
      // Any divisor but 1 scales the ordinary pixels away from counts, and no NXmx
      // field tells every reader so: DIALS (every dxtbx) and XDS through durin take
      // the pixels as counts, gain 1.
      const auto divisor = parseSignedWhole(value, INT16_MIN, INT16_MAX);
      // Text that is no number gets this message; a readable number other than 1, such as 2, gets
      // the reason below.
      if (!divisor) return invalid(value, flag, "only 1 can be written to NXmx");
      if (*divisor != 1)
        return "-X " + value +
               " cannot be written to NXmx: its readers take every pixel as counts, which only "
               "-X 1 gives";
      longPixelDivisor = 1;
      return "";
    }
    // parse lets through eight letters and the other seven have their own case, so only 'z'
    // arrives here.
    default:  // 'z'
      if (value == "bslz4") {
        compression = Compression::bitshuffleLz4;
      } else if (value == "deflate") {
        compression = Compression::deflate;
      } else {
        return invalid(value, flag, "bslz4 or deflate");
      }
      return "";
  }
}

void printNxmxUsage() {
  std::cout << "  * Usage: vexlar-nxmx -e description.json -o output.nxs [OPTIONS]\n"
               "    Conversion of a timepix binary series into one NXmx (HDF5) file\n"
               "    Options (square brackets: defaults):\n"
               "    -e file:   experiment description (JSON, written by vexlar-experiment)\n"
               "    -o output: the NXmx file to write\n"
               "    -c a:b:    convert images numbers a to b [the description's raw range]\n"
               "    -d dir:    directory of frame_value_*.bin files [./]\n"
               "    -r root:   root file name of bin files [frame_value_]\n"
               "    -s S:      sum S images together [the description's sum]\n"
               "    -X 1:      long-pixel divisor: only 1: the pixels stay counts [1]\n"
               "    -z method: compression, bslz4 (bitshuffle + LZ4) or deflate [bslz4]\n"
               "    -v:        verbose, print more output\n"
               "    -q, --quiet: no progress on a terminal\n"
               "    -h, --help: print this text and exit\n"
               "    --version: print the version and exit\n"
               "\n"
            << std::flush;
}

void printNxmxVersion() {
  std::cout << "vexlar-nxmx (vexlar) " VEXLAR_VERSION "\n" << std::flush;
}
