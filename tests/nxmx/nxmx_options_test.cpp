// SPDX-License-Identifier: BSD-3-Clause
// vexlar-nxmx's command line: vexlar's option letters with GNU habits (one-line
// refusals with a pointer to --help on standard error, status 2, nothing on
// standard output; --help and --version exit 0), and every number read strictly.
#include "nxmx/nxmx_options.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

// Takes the arguments without the program name and puts it in front, since option parsing starts
// after the first entry. The vector is a copy that dies on return, so the result must not lean on
// the argument array itself; the texts it points to are the callers' literals and live on.
NxmxOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "vexlar-nxmx");
  return NxmxOptions(static_cast<int>(args.size()), args.data());
}

// One command line, again without the program name, and the exact refusal text it must give. That
// text has neither the program's name in front nor the pointer to --help, which only the program's
// own output carries.
struct Refusal {
  std::vector<const char*> args;
  std::string says;
};

// Starts with a space because the tests put the option and its value in front: "-X 3" + kNoCounts
// gives the whole message.
const std::string kNoCounts =
    " cannot be written to NXmx: its readers take every pixel as counts, which only -X 1 gives";

}  // namespace

TEST(NxmxOptions, DefaultsLeaveRangeAndSumToTheDescription) {
  const NxmxOptions o = parse({"-e", "d.json", "-o", "out.nxs"});
  EXPECT_EQ(o.request, NxmxOptions::Request::convert);
  EXPECT_EQ(o.description, "d.json");
  EXPECT_EQ(o.output, "out.nxs");
  // An empty optional tells "not given" apart from any number the user could type, so no default
  // value stands in for the range or the sum.
  EXPECT_FALSE(o.first.has_value());
  EXPECT_FALSE(o.sum.has_value());
  EXPECT_EQ(o.longPixelDivisor, 1);
  EXPECT_EQ(o.compression, Compression::bitshuffleLz4);
  EXPECT_EQ(o.dir, "./");
  EXPECT_EQ(o.root, "frame_value_");
  EXPECT_FALSE(o.verbose);
  EXPECT_FALSE(o.quiet);
}

TEST(NxmxOptions, ReadsEveryOptionAsVexlarDoes) {
  // Mixes values joined to their letter (-ed.json, -s2) with values in the next argument, so both
  // spellings must reach the same fields.
  const NxmxOptions o = parse({"-ed.json", "-o", "out.nxs", "-c", "3:9", "-s2", "-X", "1", "-d",
                               "raw", "-r", "run_", "-z", "deflate", "-v", "-q"});
  // Prints the refusal text on failure, which tells at once which argument was turned down.
  EXPECT_EQ(o.request, NxmxOptions::Request::convert) << o.refusal;
  EXPECT_EQ(o.description, "d.json");
  // value() throws on an empty optional, so a range that was not parsed fails the test instead of
  // being compared as garbage.
  EXPECT_EQ(o.first.value(), 3);
  EXPECT_EQ(o.last.value(), 9);
  EXPECT_EQ(o.sum.value(), 2);
  EXPECT_EQ(o.longPixelDivisor, 1);
  EXPECT_EQ(o.dir, "raw");
  EXPECT_EQ(o.root, "run_");
  EXPECT_EQ(o.compression, Compression::deflate);
  // Given together, -v and -q are both recorded; neither switches the other off.
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.quiet);
  // The dash form of the range: in 3-9 the dash separates the two frames and is not the sign of a
  // negative last frame.
  EXPECT_EQ(parse({"-e", "d", "-o", "x", "-c", "3-9", "--quiet"}).last.value(), 9);
  EXPECT_TRUE(parse({"-e", "d", "-o", "x", "--quiet"}).quiet);
}

TEST(NxmxOptions, RefusesABadCommandLineInOneLine) {
  // Some rows pin less obvious rules. A whole number other than 1 after -X, even -1, gets the
  // message about counts, not the one for malformed values. -verbose is refused under its full
  // name, not split into -v and a rest. After -- an argument is an operand even if it looks like
  // an option, so -v is refused there as an operand.
  const std::vector<Refusal> cases = {
      {{"-o", "out.nxs"}, "no experiment description: -e FILE is needed"},
      {{"-e", "d.json"}, "no NXmx file to write: -o FILE is needed"},
      {{"-e", "", "-o", "x"}, "option '-e' needs a file name"},
      {{"-e", "d.json", "-o"}, "option '-o' needs a value"},
      {{"-e", "d.json", "-o", "x", "-z", "zstd"},
       "invalid value 'zstd' for option '-z' (bslz4 or deflate)"},
      {{"-e", "d.json", "-o", "x", "-X", "3"}, "-X 3" + kNoCounts},
      {{"-e", "d.json", "-o", "x", "-X2"}, "-X 2" + kNoCounts},
      {{"-e", "d.json", "-o", "x", "-X", "-1"}, "-X -1" + kNoCounts},
      {{"-e", "d.json", "-o", "x", "-X", "256"}, "-X 256" + kNoCounts},
      {{"-e", "d.json", "-o", "x", "-c", "9:3"},
       "invalid value '9:3' for option '-c' (the first frame is above the last)"},
      {{"-e", "d.json", "-o", "x", "-c", "nine"},
       "invalid value 'nine' for option '-c' (A:B or A-B, frame numbers 0 to 65535)"},
      {{"-e", "d.json", "-o", "x", "-k"}, "unrecognized option '-k'"},
      {{"--verbose", "-e", "d.json", "-o", "x"}, "unrecognized option '--verbose'"},
      {{"-verbose", "-e", "d.json", "-o", "x"}, "unrecognized option '-verbose'"},
      {{"-e", "d.json", "-o", "x", "extra"},
       "unexpected operand 'extra': every argument is an option or its value"},
      {{"-e", "d.json", "-o", "x", ""},
       "unexpected operand '': every argument is an option or its value"},
      {{"-e", "d.json", "-o", "x", "--", "-v"},
       "unexpected operand '-v': every argument is an option or its value"},
  };
  for (const Refusal& c : cases) {
    const NxmxOptions o = parse(c.args);
    EXPECT_EQ(o.request, NxmxOptions::Request::refused) << c.says;
    EXPECT_EQ(o.refusal, c.says);
  }
}

// Every number is the whole of its text or a refusal: none is read as the number
// its text starts with.
TEST(NxmxOptions, ReadsEveryNumberWhole) {
  // The values sit just outside what is accepted: 0 and 65536 on either side of the 1 to 65535 of
  // -s, 65536 as a last frame, a lone 1 or :3 with half the range absent. Others, such as 1abc or
  // 1:3x, start with a good number and would pass if parsing stopped at the first bad character.
  const std::vector<std::pair<const char*, std::vector<const char*>>> cases = {
      {"-X", {"1.5", "1abc", " 1", "1 ", "1 3", "+1", "0x1", ""}},
      {"-s", {"1.5", "1abc", " 1", "1 3", "+2", "-2", "0", "65536", "2e0", ""}},
      {"-c", {"1:3x", " 1:3", "1:3 ", "1 :3", "1.5:3", "1:2:3", "1", ":3", "1:65536", "-1:3"}},
  };
  for (const auto& [flag, values] : cases) {
    for (const char* value : values) {
      // The value goes in as an argument of its own, so blanks and the empty text reach the parser
      // unchanged.
      const NxmxOptions o = parse({"-e", "d.json", "-o", "x", flag, value});
      EXPECT_EQ(o.request, NxmxOptions::Request::refused) << flag << " '" << value << "'";
      // Only the start is compared, because the explanation in brackets after it differs from
      // option to option.
      EXPECT_TRUE(o.refusal.starts_with(std::string("invalid value '") + value + "' for option '" +
                                        flag + "'"))
          << o.refusal;
    }
  }
}

TEST(NxmxOptions, HelpAndVersionStopTheParsing) {
  using Request = NxmxOptions::Request;
  // The arguments are taken from left to right and the first decisive one wins: --help before
  // stray hides the bad operand, while -k before --help is refused. After -o, --help is simply the
  // output's name, so that line is a normal conversion.
  const std::pair<std::vector<const char*>, Request> cases[] = {
      {{"-h"}, Request::help},
      {{"-?"}, Request::help},
      {{"--help"}, Request::help},
      {{"-e", "d.json", "--help", "stray"}, Request::help},
      {{"--version"}, Request::version},
      {{"-o", "x", "--version", "-k"}, Request::version},
      {{"-e", "d.json", "-o", "--help"}, Request::convert},
      {{"-k", "--help"}, Request::refused},
  };
  for (const auto& [args, request] : cases) EXPECT_EQ(parse(args).request, request) << args[0];
}

// The program itself: the refusal and the pointer to --help alone, on standard
// error; the usage text only when asked for, on standard output.
TEST(NxmxCommandLine, ARefusalIsOneLineAndAPointerToHelpOnStandardError) {
  // The programs run with this empty directory as their working directory, so a file written under
  // a relative name would show up in the listing at the end.
  const TempDir dir;
  // -X 3 and -X 1.5 are refused in different words: the first is a whole number that cannot be
  // used, the second is no whole number.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-e", "d.json", "-o", "x.nxs", "-X", "3"}, "-X 3" + kNoCounts},
      {{"-e", "d.json", "-o", "x.nxs", "-X", "1.5"},
       "invalid value '1.5' for option '-X' (only 1 can be written to NXmx)"},
      {{"-e", "d.json", "-o", "x.nxs", "-s", "1 3"},
       "invalid value '1 3' for option '-s' (a whole number, 1 to 65535)"},
      {{"-e", "d.json", "-o", "x.nxs", "--bogus"}, "unrecognized option '--bogus'"},
      {{"-e", "d.json", "-o", "x.nxs", "raw"},
       "unexpected operand 'raw': every argument is an option or its value"},
  };
  for (const auto& [args, says] : cases) {
    const ProgramRun run = runProgram(nxmxBinary(), args, dir.path());
    EXPECT_EQ(run.status, 2) << says;
    // Compares the complete stream, so an extra line, such as the usage text, fails the test as
    // well.
    EXPECT_EQ(run.err,
              "vexlar-nxmx: " + says + "\nTry 'vexlar-nxmx --help' for more information.\n");
    EXPECT_EQ(run.out, "") << says;
  }
  const ProgramRun help = runProgram(nxmxBinary(), {"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("  * Usage: vexlar-nxmx -e description.json")) << help.out;
  EXPECT_NE(help.out.find("    -q, --quiet:"), std::string::npos);
  EXPECT_EQ(help.err, "");
  const ProgramRun version = runProgram(nxmxBinary(), {"--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vexlar-nxmx (vexlar) 1.0\n");
  // Neither the refused runs, which named x.nxs as output, nor --help and --version may leave a
  // file behind.
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}
