// SPDX-License-Identifier: BSD-3-Clause
#include "cli/options.h"

#include <iostream>
#include <sstream>

#include "cli/option_values.h"
#include "errors/exceptions.h"

namespace {

// The value of an option: the rest of the argument after its two characters, or
// else the whole next argument, which `pos` then moves past.
std::string optionValue(const std::string& arg, int& pos, int argc, const char* const argv[]) {
  // "-s4" yields "4" and leaves `pos` alone, while "-s" "4" yields the same and consumes the
  // second argument.
  if (arg.size() > 2) return arg.substr(2);
  if (pos + 1 >= argc) {
    printUsage();
    throw myExcepts::Usage("");
  }
  // `pos` is the constructor's loop counter, so the value is not scanned again as an option: "-o"
  // "-v" names the output "-v" and leaves `verbose` false.
  ++pos;
  return argv[pos];
}

// Never returns, so a caller's scan cannot go on with a value that was refused.
[[noreturn]] void badNumber(const std::string& line) {
  std::cout << line;
  printUsage();
  throw myExcepts::Usage("Conversion of command line parameter");
}

}  // namespace

// Scans from left to right, so a repeated option keeps its last value ("-s2 -s4" sums 4) and the
// first bad argument decides which error is reported. Checks that involve several options wait
// until the scan is over.
ProgramOptions::ProgramOptions(int argc, const char* const argv[]) {
  for (int pos = 1; pos < argc; ++pos) {
    const std::string arg = argv[pos];
    const std::string key = arg.substr(0, 2);
    if (key == "-h" || key == "-?") {
      printUsage();
      throw myExcepts::Usage("Help message");
    }
    if (key == "-v") {
      verbose = true;
    } else if (key == "-V") {
      printBuilt = true;
      // Skips checkResult, so -V needs no -o. Arguments before it have already been read, and a
      // bad one among them still fails.
      return;
    } else if (takeStringOption(arg, "-o", output, pos, argc, argv) ||
               takeStringOption(arg, "-f", infile, pos, argc, argv) ||
               takeStringOption(arg, "-r", root, pos, argc, argv) ||
               takeStringOption(arg, "-d", dir, pos, argc, argv) ||
               takeStringOption(arg, "-x", xdsinp, pos, argc, argv)) {
    } else if (key == "-c") {
      parseRange(optionValue(arg, pos, argc, argv));
    } else if (key == "-b") {
      // Zero and negative numbers are accepted here and leave the background step off. The field
      // is a float, so "2.5" keeps its fraction.
      const std::string value = optionValue(arg, pos, argc, argv);
      if (!readNumber(value, background))
        badNumber("*** Error: Cannot convert " + value + " to integer for background range\n");
    } else if (key == "-X") {
      // The test looks at the low byte alone: 256 (0x100) is refused just like 0, while 259
      // (0x103) passes with a low byte of 3.
      const std::string value = optionValue(arg, pos, argc, argv);
      // The low 8 bits divide the ordinary pixels of long rows: they must not be 0.
      if (!readNumber(value, longPixelDivisor) || (longPixelDivisor & 0xFF) == 0)
        badNumber("*** Error: Cannot convert " + value + " integer for cross pixel correction\n");
    } else if (key == "-s") {
      // The field has 16 unsigned bits, so "70000" and "-2" already fail in readNumber; only 0
      // needs the extra test.
      const std::string value = optionValue(arg, pos, argc, argv);
      if (!readNumber(value, sum) || sum == 0)
        badNumber("*** Error: Cannot convert " + value + " to integer for summing images\n");
    } else if (!arg.empty() && arg[0] == '-') {
      // A lone "-" ends here too, since its one-character key matches no option. An empty argument
      // fails the test above and is passed over.
      std::cout << "Unknown option string " << arg << std::endl;
      printUsage();
      throw myExcepts::Usage(arg);
    }
  }
  // Done after the loop so that the options may come in any order, such as -o after -c.
  checkResult();
}

// Consumes a value only when the name matches. The constructor can therefore chain these calls
// with ||: the first match stores its value and stops the chain, and the branch body has nothing
// left to do.
bool ProgramOptions::takeStringOption(const std::string& arg, const char* name, std::string& field,
                                      int& pos, int argc, const char* const argv[]) {
  if (arg.compare(0, 2, name) != 0) return false;
  field = optionValue(arg, pos, argc, argv);
  return true;
}

void ProgramOptions::parseRange(const std::string& text) {
  parseRangeOption(text, first, last);
}

void parseRangeOption(const std::string& text, uint16_t& first, uint16_t& last) {
  std::istringstream in(text);
  char separator = 0;
  // The separator is taken as a character before the second number is read, so the '-' in "3-200"
  // is not a sign and `last` becomes 200. In "3--200" the second '-' does reach extractNumber,
  // which refuses it. `first` is written directly and may already have changed when a later part
  // fails.
  const bool read = extractNumber(in, first) && (in >> separator) && extractNumber(in, last);
  if (!read) {
    std::cout << "*** Error: Interpretation of " << text
              << " as two numbers in the form of a:b or a-b failed.\n"
              << "    Please specify range as in 3-200 or 17:123\n"
              << "    without spaces.\n";
    throw myExcepts::Usage("Range string");
  }
}

// An output name is required for a single file and for a series alike, so it is tested before the
// two modes part.
void ProgramOptions::checkResult() {
  if (output.empty()) {
    std::cout << "*** Error: Empty output filename. Please provide one.\n";
    printUsage();
    throw myExcepts::Usage("Empty output filename");
  }
  // A single input file has no use for the range, which may then keep its defaults.
  if (!infile.empty()) return;
  // The defaults 1 and 0 are inverted on purpose of this test: a series without -c stops here with
  // "0<1". Equal ends pass and select one image.
  if (first > last) {
    std::cout << "*** Error: Inverted image range, " << last << "<" << first << "\n";
    printUsage();
    throw myExcepts::Usage("Inverted image range");
  }
}

void printUsage() {
  std::cout << "  * Usage: vexlar [OPTIONS]\n"
               "    Conversion of timepix binary format to CBF\n"
               "    Options (square brackets: optional):\n"
               "    -v:        verbose, print more output\n"
               "    -c a:b:    convert images numbers a to b to cbf\n"
               "    -d dir:    directory of frame_value_*.bin files\n"
               "    -f infile: Read single input file\n"
               "    -r root:   root file name of bin files (default frame_value_)\n"
               "    -o output: output files will be output_????.cbf\n"
               "    -s S [1]:  sum S images together before conversion\n"
               "    -b k:      'Vertical' background subtraction across k files\n"
               "    -X S:      Divide long pixel values by S [3]\n"
               "    [-x /path/to/XDS.INP]: read experimental settings from XDS.INP\n"
               "    -V:        print built date and time, and exit\n"
               "\n"
            << std::flush;
}

void printBuiltDate() {
  // Both macros are filled in when this source file is compiled, so rebuilding other files alone
  // leaves the printed time as it was.
  std::cout << "*** Built date " << __DATE__ << ", time " << __TIME__ << "\n";
}
