// SPDX-License-Identifier: BSD-3-Clause
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "errors/exceptions.h"

namespace {

// Passes argument lists straight to the ProgramOptions constructor, in the test's own process, and
// checks the parsed fields, the printed text and the message of a thrown Usage. The parser tests
// go through scan(), which adds the program name, captures standard output and turns the exception
// into data, so that success and failure are read from one result. The usage text here is compared
// byte for byte, after the specific error line where there is one. The build date changes with
// each build, so that line is checked by its shape instead.
const std::string kUsage =
    "  * Usage: vexlar [OPTIONS]\n"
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
    "\n";

// Exactly one of options and usageMessage is set: when the constructor throws, emplace leaves
// options empty.
struct Scan {
  std::optional<ProgramOptions> options;
  std::optional<std::string> usageMessage;  // set when Usage was thrown
  std::string out;
};

// Takes the arguments by value, because it inserts a program name in front and needs strings that
// live as long as the pointers to them.
Scan scan(std::vector<std::string> args) {
  args.insert(args.begin(), "vexlar");
  std::vector<const char*> argv;
  // The pointers refer to the strings inside args, so args must not change from here on. No null
  // pointer is appended: the parser has only the count to find the end.
  for (const std::string& a : args) argv.push_back(a.c_str());
  Scan result;
  testing::internal::CaptureStdout();
  // Only Usage is turned into a result; another exception type would leave scan() and fail the
  // test.
  try {
    result.options.emplace(static_cast<int>(argv.size()), argv.data());
  } catch (const myExcepts::Usage& e) {
    result.usageMessage = e.message;
  }
  // Ends the capture on both paths. GoogleTest allows one capture of standard output at a time, so
  // the next scan() depends on this call.
  result.out = testing::internal::GetCapturedStdout();
  return result;
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string printed;  // before the usage text
  // False for the malformed range strings, which print their own two-sentence hint and not the
  // option list.
  bool usagePrinted;
  std::string message;
};

}  // namespace

// Only the output name and a valid range are given, since a series command is rejected without
// them; the other fields must show their defaults.
TEST(ProgramOptions, DefaultsAfterAMinimalSeriesCommand) {
  const Scan s = scan({"-o", "out", "-c", "1:1"});
  ASSERT_TRUE(s.options);
  const ProgramOptions& o = *s.options;
  EXPECT_FALSE(o.verbose);
  EXPECT_FALSE(o.printBuilt);
  EXPECT_EQ(o.root, "frame_value_");
  EXPECT_EQ(o.dir, "./");
  EXPECT_EQ(o.infile, "");
  EXPECT_EQ(o.xdsinp, "");
  EXPECT_EQ(o.background, 0.0f);
  EXPECT_EQ(o.longPixelDivisor, 3);
  EXPECT_EQ(o.sum, 1);
  EXPECT_EQ(s.out, "");
}

TEST(ProgramOptions, RejectsBadCommandLinesWithTheirLines) {
  // The first two rows fix the order of the final checks: with no arguments both the output name
  // and the range are bad, and the name is reported. With -o alone, the default range 1 to 0 gives
  // "0<1". The row with 1:70000 has no -o, yet the range string is reported, so values are
  // converted before those checks. For -X, lying below the accepted maximum 32767 is not enough:
  // 256 is refused too.
  const ErrorCase cases[] = {
      {{},
       "*** Error: Empty output filename. Please provide one.\n",
       true,
       "Empty output filename"},
      {{"-o", "out"}, "*** Error: Inverted image range, 0<1\n", true, "Inverted image range"},
      {{"-c", "9:3", "-o", "out"},
       "*** Error: Inverted image range, 3<9\n",
       true,
       "Inverted image range"},
      {{"-h"}, "", true, "Help message"},
      {{"-?", "-o", "x"}, "", true, "Help message"},
      {{"-help"}, "", true, "Help message"},
      {{"-h", "-V"}, "", true, "Help message"},
      {{"-o"}, "", true, ""},
      {{"-o", "x", "-c"}, "", true, ""},
      {{"-b", "abc", "-o", "x"},
       "*** Error: Cannot convert abc to integer for background range\n",
       true,
       "Conversion of command line parameter"},
      {{"-X", "32768"},
       "*** Error: Cannot convert 32768 integer for cross pixel correction\n",
       true,
       "Conversion of command line parameter"},
      {{"-X0"},
       "*** Error: Cannot convert 0 integer for cross pixel correction\n",
       true,
       "Conversion of command line parameter"},
      {{"-X", "256"},
       "*** Error: Cannot convert 256 integer for cross pixel correction\n",
       true,
       "Conversion of command line parameter"},
      {{"-X", "-256"},
       "*** Error: Cannot convert -256 integer for cross pixel correction\n",
       true,
       "Conversion of command line parameter"},
      {{"-s", "0"},
       "*** Error: Cannot convert 0 to integer for summing images\n",
       true,
       "Conversion of command line parameter"},
      {{"-s", "x2"},
       "*** Error: Cannot convert x2 to integer for summing images\n",
       true,
       "Conversion of command line parameter"},
      {{"-s", "65536"},
       "*** Error: Cannot convert 65536 to integer for summing images\n",
       true,
       "Conversion of command line parameter"},
      {{"-c", "7", "-o", "x"},
       "*** Error: Interpretation of 7 as two numbers in the form of a:b or a-b failed.\n"
       "    Please specify range as in 3-200 or 17:123\n    without spaces.\n",
       false,
       "Range string"},
      {{"-c", "1:70000"},
       "*** Error: Interpretation of 1:70000 as two numbers in the form of a:b or a-b failed.\n"
       "    Please specify range as in 3-200 or 17:123\n    without spaces.\n",
       false,
       "Range string"},
      // A minus sign in an unsigned option is out of range, not wrapped to 65535.
      {{"-s", "-1"},
       "*** Error: Cannot convert -1 to integer for summing images\n",
       true,
       "Conversion of command line parameter"},
      {{"-s", " -2"},
       "*** Error: Cannot convert  -2 to integer for summing images\n",
       true,
       "Conversion of command line parameter"},
      {{"-c", "1:-1", "-o", "x"},
       "*** Error: Interpretation of 1:-1 as two numbers in the form of a:b or a-b failed.\n"
       "    Please specify range as in 3-200 or 17:123\n    without spaces.\n",
       false,
       "Range string"},
      {{"-c", "-3:5", "-o", "x"},
       "*** Error: Interpretation of -3:5 as two numbers in the form of a:b or a-b failed.\n"
       "    Please specify range as in 3-200 or 17:123\n    without spaces.\n",
       false,
       "Range string"},
      {{"-c", "4--1", "-o", "x"},
       "*** Error: Interpretation of 4--1 as two numbers in the form of a:b or a-b failed.\n"
       "    Please specify range as in 3-200 or 17:123\n    without spaces.\n",
       false,
       "Range string"},
      {{"-q"}, "Unknown option string -q\n", true, "-q"},
      {{"-"}, "Unknown option string -\n", true, "-"},
  };
  for (const ErrorCase& c : cases) {
    const Scan s = scan(c.args);
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    // Must stop the test here, as the next line dereferences the optional.
    ASSERT_TRUE(s.usageMessage.has_value()) << joined;
    EXPECT_EQ(*s.usageMessage, c.message) << joined;
    // An exact comparison, so usage text printed where usagePrinted is false fails as well.
    EXPECT_EQ(s.out, c.printed + (c.usagePrinted ? kUsage : "")) << joined;
  }
}

TEST(ProgramOptions, ReadsValuesAttachedOrFromTheNextArgument) {
  // Mixes both forms: -s2 and -dfr carry their values, the others take the next argument. The
  // letters after -v in -verbose have no effect, and scan01, which has no dash, is passed over.
  const Scan s = scan({"-s2", "-o", "out", "-c", "1:4", "-X", "1", "-b", "2.5e1", "-dfr", "-r",
                       "run1_", "-x", "XDS.INP", "-verbose", "scan01"});
  ASSERT_TRUE(s.options) << s.out;
  EXPECT_EQ(s.options->sum, 2);
  EXPECT_EQ(s.options->output, "out");
  EXPECT_EQ(s.options->first, 1);
  EXPECT_EQ(s.options->last, 4);
  EXPECT_EQ(s.options->longPixelDivisor, 1);
  // 25 is exact in a float, so 2.5e1 can be compared without a tolerance.
  EXPECT_EQ(s.options->background, 25.0f);
  EXPECT_EQ(s.options->dir, "fr");
  EXPECT_EQ(s.options->root, "run1_");
  EXPECT_EQ(s.options->xdsinp, "XDS.INP");
  EXPECT_TRUE(s.options->verbose);
}

TEST(ProgramOptions, NumbersStopAtTheFirstCharacterThatCannotContinueThem) {
  // In 4x the number ends at x and gives 4. In 3x9 the x stands between two numbers and acts as
  // the separator, giving 3 and 9. 32767 is the largest divisor accepted, as 32768 is rejected
  // above.
  const Scan s = scan({"-s", "4x", "-c3x9", "-X", "32767", "-o", "-v"});
  ASSERT_TRUE(s.options) << s.out;
  EXPECT_EQ(s.options->sum, 4);
  EXPECT_EQ(s.options->first, 3);
  EXPECT_EQ(s.options->last, 9);
  EXPECT_EQ(s.options->longPixelDivisor, 32767);
  EXPECT_EQ(s.options->output, "-v");  // a value is taken verbatim
  EXPECT_FALSE(s.options->verbose);
}

TEST(ProgramOptions, SingleFileModeDoesNotLookAtTheRange) {
  const Scan s = scan({"-f", "image.tif", "-o", "out"});
  ASSERT_TRUE(s.options) << s.out;
  EXPECT_EQ(s.options->infile, "image.tif");
  // First 1 and last 0 are the untouched defaults, the very range that is refused as inverted
  // without -f.
  EXPECT_EQ(s.options->first, 1);
  EXPECT_EQ(s.options->last, 0);
}

TEST(ProgramOptions, BuildInfoStopsTheScanAndSkipsTheChecks) {
  // Neither -h nor -q is reached, and the missing output name is not reported.
  const Scan s = scan({"-V", "-h", "-q"});
  ASSERT_TRUE(s.options);
  EXPECT_TRUE(s.options->printBuilt);
  EXPECT_EQ(s.out, "");

  // Order decides: here the unknown option is met first and throws before -V is seen.
  const Scan before = scan({"-q", "-V"});
  EXPECT_EQ(before.usageMessage, "-q");
}

TEST(ProgramOptions, EmptyArgumentsAreIgnoredAndEmptyValuesKept) {
  // The leading empty string is skipped as an argument, while the one after -d is a value and
  // replaces the default "./".
  const Scan s = scan({"", "-o", "out", "-c", "5:5", "-d", ""});
  ASSERT_TRUE(s.options) << s.out;
  EXPECT_EQ(s.options->dir, "");
  EXPECT_EQ(s.options->first, 5);
}

TEST(PrintBuiltDate, HasTheCompilerDateAndTimeForms) {
  testing::internal::CaptureStdout();
  printBuiltDate();
  const std::string line = testing::internal::GetCapturedStdout();
  // "*** Built date Mmm dd yyyy, time hh:mm:ss\n"
  // '#' a digit, '_' a digit or blank, 'A' and 'a' upper- and lower-case letters.
  const std::string shape = "*** Built date Aaa _# ####, time ##:##:##\n";
  // Equal lengths are required before the loop, which indexes line by positions of shape.
  ASSERT_EQ(line.size(), shape.size()) << line;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    const bool fits = shape[i] == '#'   ? std::isdigit(c) != 0
                      : shape[i] == '_' ? (std::isdigit(c) != 0 || c == ' ')
                      : shape[i] == 'A' ? std::isupper(c) != 0
                      : shape[i] == 'a' ? std::islower(c) != 0
                                        : c == shape[i];
    // Does not stop at a mismatch, so each wrong position is reported with its index.
    EXPECT_TRUE(fits) << line << " at " << i;
  }
}
