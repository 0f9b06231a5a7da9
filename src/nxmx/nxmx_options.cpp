// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx/nxmx_options.h"

#include <iostream>

#include "cli/option_values.h"
#include "errors/exceptions.h"

namespace {

// Turns the argument vector into the fields of NxmxOptions in one pass from left to right, then
// checks what can only be judged once the whole line has been read. Bad arguments leave through
// `refuse`, which prints its line, then the usage text, and throws, so the code after a call to it
// can rely on the condition having been met. A help or version request returns from the
// constructor at once, before the checks for required options.
[[noreturn]] void refuse(const std::string& line, const std::string& what) {
  std::cout << line;
  printNxmxUsage();
  throw myExcepts::Usage(what);
}

}  // namespace

NxmxOptions::NxmxOptions(int argc, const char* const argv[]) {
  for (int pos = 1; pos < argc; ++pos) {
    const std::string arg = argv[pos];
    const std::string key = arg.substr(0, 2);
    if (arg == "--help" || key == "-h" || key == "-?") {
      request = Request::help;
      return;
    }
    // Compared whole: the two-character key of this argument is "--", so it cannot be mistaken for
    // -v below.
    if (arg == "--version") {
      request = Request::version;
      return;
    }
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    if (key == "-v") {
      verbose = true;
      continue;
    }
    if (arg.empty() || arg[0] != '-')
      refuse("*** Error: Unexpected operand \"" + arg +
                 "\": every argument is an option or its value\n",
             "Unexpected operand");
    // These letters take a value; the flags were handled above and never get here. A letter added
    // here also needs a case in the switch, or its value would be read as a compression method.
    const std::string known = "edrocsXz";
    if (arg.size() < 2 || known.find(arg[1]) == std::string::npos)
      refuse("Unknown option string " + arg + "\n", arg);
    std::string value;
    // "-s4" gives "4" at once; for "-s 4" the increment of `pos` consumes the "4", so the loop
    // does not parse it again. The next argument is taken whatever it starts with.
    if (arg.size() > 2) {
      value = arg.substr(2);
    } else if (pos + 1 < argc) {
      value = argv[++pos];
    } else {
      refuse("*** Error: Option " + arg + " needs a value\n", arg);
    }
    switch (arg[1]) {
      case 'e':
        description = value;
        break;
      case 'd':
        dir = value;
        break;
      case 'r':
        root = value;
        break;
      case 'o':
        output = value;
        break;
      // `first` and `last` are set together or not at all, which is why the check after the loop
      // may read `last` after testing `first` alone.
      case 'c': {
        uint16_t a = 0;
        uint16_t b = 0;
        parseRangeOption(value, a, b);
        first = a;
        last = b;
        break;
      }
      case 's': {
        uint16_t s = 0;
        // Zero must not pass: convertSeriesToNxmx divides the raw range by this number.
        if (!readNumber(value, s) || s == 0)
          refuse("*** Error: Cannot convert " + value + " to integer for summing images\n",
                 "Conversion of command line parameter");
        sum = s;
        break;
      }
      // Two refusals with different messages: 0 and 256 have a zero low byte and fail the first
      // test, while 2 or 257 pass it and are refused for not being 1.
      case 'X':
        // The low 8 bits divide the ordinary pixels of long rows: they must not be 0.
        if (!readNumber(value, longPixelDivisor) || (longPixelDivisor & 0xFF) == 0)
          refuse("*** Error: Cannot convert " + value + " integer for cross pixel correction\n",
                 "Conversion of command line parameter");
        // Any other divisor scales the ordinary pixels away from counts, and no NXmx
        // field tells every reader so: DIALS (every dxtbx) and XDS through durin take
        // the pixels as counts, gain 1.
        if (longPixelDivisor != 1)
          refuse("*** Error: -X " + value +
                     " cannot be written to NXmx: its readers take every pixel as counts, "
                     "which only -X 1 gives\n",
                 "Long-pixel divisor other than 1");
        break;
      default:  // 'z'
        if (value == "bslz4") {
          compression = Compression::bitshuffleLz4;
        } else if (value == "deflate") {
          compression = Compression::deflate;
        } else {
          refuse("*** Error: Unknown compression " + value + ": bslz4 or deflate\n",
                 "Unknown compression");
        }
    }
  }
  // Checked after the loop because options may come in any order. An explicitly empty value, as in
  // -e "", is refused like a missing option.
  if (description.empty())
    refuse("*** Error: No experiment description. Please provide one with -e.\n",
           "No experiment description");
  if (output.empty())
    refuse("*** Error: Empty output filename. Please provide one.\n", "Empty output filename");
  // Equal ends are allowed and select one raw frame. Without -c there is nothing to compare yet;
  // convertSeriesToNxmx checks the range again once the description's defaults are filled in.
  if (first && *first > *last)
    refuse("*** Error: Inverted image range, " + std::to_string(*last) + "<" +
               std::to_string(*first) + "\n",
           "Inverted image range");
}

// The defaults in square brackets repeat the member initialisers of NxmxOptions by hand, so a
// change to one needs the same change here.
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
               "    --quiet:   no progress on a terminal\n"
               "    -h, --help: print this text and exit\n"
               "    --version: print the version and exit\n"
               "\n"
            << std::flush;
}

void printNxmxVersion() {
  // VEXLAR_VERSION is joined to its neighbours by the compiler, so it must be defined as a string
  // literal.
  std::cout << "vexlar-nxmx (vexlar) " VEXLAR_VERSION "\n" << std::flush;
}
