// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <string>

// The parsed command line. Construction scans the arguments by hand: an argument's
// first two characters pick the option ("-verbose" counts as -v), a value follows
// attached ("-s4") or as the next argument, taken verbatim even if it starts with
// '-'. Numbers are read the way an input stream extracts them into the field's
// type ("4x" is 4). Arguments not starting with '-' are ignored.
//
// On a bad command line, or for -h / -?, the error line and usage text go to
// standard output and `myExcepts::Usage` is thrown. -V stops the scan at once.
class ProgramOptions {
 public:
  ProgramOptions(int argc, const char* const argv[]);

  bool verbose = false;
  bool printBuilt = false;
  uint16_t first = 1;
  uint16_t last = 0;
  std::string root = "frame_value_";
  std::string infile;
  std::string output;
  std::string xdsinp;
  std::string dir = "./";
  float background = 0.0f;
  int16_t longPixelDivisor = 3;
  uint16_t sum = 1;

 private:
  // True when `arg` starts with the two-character option `name`; then the option's
  // value is stored in `field` and `pos` moves past a value taken from the next
  // argument. Throws Usage (after the usage text) when that argument is missing.
  bool takeStringOption(const std::string& arg, const char* name, std::string& field, int& pos,
                        int argc, const char* const argv[]);

  // Reads "a:b" (any single character between two unsigned 16-bit numbers) into
  // `first` and `last`. Throws Usage("Range string") after three error lines.
  void parseRange(const std::string& text);

  void checkResult();
};

// The fourteen lines of help and an empty line, flushed.
void printUsage();

// "*** Built date <__DATE__>, time <__TIME__>".
void printBuiltDate();
