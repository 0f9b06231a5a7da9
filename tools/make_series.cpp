// SPDX-License-Identifier: BSD-3-Clause
// Writes a synthetic series of raw read-out files for demonstrations, tests and
// benchmarks: DIR/frame_value_<n>.bin for n = FIRST .. LAST. By default the frames
// hold drifting spots on a Poisson background; with --crystal they are the rotation
// series of a known crystal, whose truth --truth writes as JSON. DIR is made when it
// does not exist, as mkdir -p would.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arguments/refusal.h"
#include "arguments/strict_number.h"
#include "crystal_series.h"
#include "progress/progress.h"
#include "sample_series.h"

namespace {

// Turns a command line into numbered raw files and, on request, a JSON truth file. parseArguments
// fills one Arguments object and hands back the first reason to refuse, so nothing is written
// until the whole line has been accepted. main then makes the directory and computes and writes
// one frame at a time, from either the crystal or the plain spot generator. The truth file comes
// last, after the frames have been written.
constexpr const char* kProgram = "vexlar-make-series";
// The exit status for a directory, frame or truth file that cannot be written; a refused command
// line gets its status from refuseCommandLine.
constexpr int kCannotWrite = 1;

// The defaults in brackets are typed in by hand. They repeat the initialisers of CrystalSettings
// and Arguments and have to be changed along with them.
void printUsage() {
  std::cout
      << "usage: vexlar-make-series [-s SEED] [-w WIDTH] [-h HEIGHT] [-r ROOT] [-q]\n"
         "                          [--crystal [CRYSTAL OPTIONS]] DIR FIRST LAST\n"
         "  writes DIR/ROOT<n>.bin (ROOT defaults to frame_value_) for n = FIRST..LAST,\n"
         "  making DIR when it does not exist\n"
         "  -s SEED       seed of the random numbers [1]\n"
         "  -w WIDTH      read-out width, 1 to 65535 [512]\n"
         "  -h HEIGHT     read-out height, 1 to 65535 [512]\n"
         "  -r ROOT       name part of the files [frame_value_]\n"
         "  -q, --quiet   no progress on a terminal\n"
         "  --help        print this text and exit\n"
         "  --version     print the version and exit\n"
         "crystal options (defaults in brackets):\n"
         "  --cell A,B,C,ALPHA,BETA,GAMMA    unit cell, A and degrees [9.8,14.6,19.2,90,103.4,90]\n"
         "  --orientation X,Y,Z              turns about x, y, z in degrees [23,-41,67]\n"
         "  --axis X,Y,Z                     rotation axis [0.9396926,0.3420201,0]\n"
         "  --oscillation DEG                rotation per frame, negative backwards [0.25]\n"
         "  --start DEG                      angle at the start of frame 1 [0]\n"
         "  --mosaicity DEG                  rocking width [0.1]\n"
         "  --distance MM                    camera length [530]\n"
         "  --wavelength A                   wavelength [0.02508: electrons of 200 kV]\n"
         "  --beam X,Y                       beam centre, expanded pixels [240.3,272.8]\n"
         "  --beam-stop                      shadow the beam with a stop and its arm\n"
         "  --laue GROUP                     -1, 2/m, mmm, 4/m, 4/mmm, 6/mmm, m-3m [the cell's]\n"
         "  --scale F                        multiplies every intensity [1]\n"
         "  --structure-seed N               seed of the true intensities [SEED]\n"
         "  --error F                        relative error of every recorded reflection [0]\n"
         "  --truth FILE                     write the truth as JSON\n";
}

// "vexlar-make-series: cannot WHAT NAME: REASON" on standard error; the status of a
// file that cannot be written.
int reportCannot(const std::string& what, const std::string& name, const std::string& reason) {
  std::cerr << kProgram << ": cannot " << what << " " << name << ": " << reason << "\n";
  return kCannotWrite;
}

// A whole number of parseWhole up to `max` into `value`; false, leaving it, if none.
bool parseNumber(const char* text, unsigned long long max, unsigned long long& value) {
  const std::optional<uint64_t> number = parseWhole(text, 0, max);
  if (number) value = *number;
  return number.has_value();
}

// Both kinds of settings are filled whichever mode is chosen, because --crystal may come after the
// options it concerns.
struct Arguments {
  SampleSettings sample;
  CrystalSettings crystal;
  bool crystalMode = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  std::string root = "frame_value_";
  std::string truth;
  std::vector<std::string> positional;
  // Wider than the 65535 that parseArguments admits, so the loop in main can step past `last`
  // without wrapping round.
  unsigned long long first = 0;
  unsigned long long last = 0;
};

// Reads an option that takes a value into `a`; false when the value is not one it
// takes.
bool readValue(const std::string& flag, const char* value, Arguments& a) {
  unsigned long long number = 0;
  // An array of one, so that single decimals go through parseDecimalList just as the longer lists
  // do.
  double scalar[1] = {0};
  if (flag == "-r") {
    a.root = value;
    return true;
  }
  if (flag == "--truth") {
    a.truth = value;
    return true;
  }
  if (flag == "--laue") {
    a.crystal.laueGroup = value;
    return isKnownLaueGroup(value);
  }
  if (flag == "-s") {
    const bool ok = parseNumber(value, ~0ull, number);
    // One seed serves both generators, so -s means the same with and without --crystal.
    a.sample.seed = a.crystal.seed = number;
    return ok;
  }
  if (flag == "--structure-seed") {
    const bool ok = parseNumber(value, ~0ull, number);
    // Kept apart from the seed: trueIntensity prefers it whenever it is set, so the order of -s
    // and --structure-seed on the command line does not matter.
    a.crystal.structureSeed = number;
    return ok;
  }
  if (flag == "-w" || flag == "-h") {
    // The limit is the greatest value of uint16_t, so the casts below lose nothing. Zero is parsed
    // but refused here.
    const bool ok = parseNumber(value, 65535, number) && number > 0;
    (flag == "-w" ? a.sample.width : a.sample.height) = static_cast<uint16_t>(number);
    (flag == "-w" ? a.crystal.width : a.crystal.height) = static_cast<uint16_t>(number);
    return ok;
  }
  if (flag == "--cell") return parseDecimalList(value, a.crystal.cell);
  if (flag == "--orientation") return parseDecimalList(value, a.crystal.orientationDeg);
  if (flag == "--axis") return parseDecimalList(value, a.crystal.axis);
  if (flag == "--beam") {
    double beam[2] = {0, 0};
    const bool ok = parseDecimalList(value, beam);
    a.crystal.beamX = beam[0];
    a.crystal.beamY = beam[1];
    return ok;
  }
  // The flags that get this far are the seven that take a single decimal. A flag added to
  // takesValue without a branch in this function would end up here too, and its value would be
  // parsed and then dropped.
  const bool ok = parseDecimalList(value, scalar);
  if (flag == "--oscillation") a.crystal.oscillationDeg = scalar[0];
  if (flag == "--start") a.crystal.startDeg = scalar[0];
  if (flag == "--mosaicity") a.crystal.mosaicityDeg = scalar[0];
  if (flag == "--distance") a.crystal.distanceMm = scalar[0];
  if (flag == "--wavelength") a.crystal.wavelength = scalar[0];
  if (flag == "--scale") a.crystal.intensityScale = scalar[0];
  if (flag == "--error") a.crystal.recordedError = scalar[0];
  return ok;
}

// Tells parseArguments which flags use up the next argument; any other flag it does not handle
// itself is reported as unrecognized. An option has to be both listed here and handled in
// readValue. Note that -h is the height, and help has only its long form.
bool takesValue(const std::string& flag) {
  static const std::vector<std::string> kValued = {"-r",
                                                   "--truth",
                                                   "--laue",
                                                   "-s",
                                                   "-w",
                                                   "-h",
                                                   "--cell",
                                                   "--axis",
                                                   "--beam",
                                                   "--orientation",
                                                   "--oscillation",
                                                   "--start",
                                                   "--mosaicity",
                                                   "--distance",
                                                   "--wavelength",
                                                   "--scale",
                                                   "--structure-seed",
                                                   "--error"};
  return std::find(kValued.begin(), kValued.end(), flag) != kValued.end();
}

// The crystal settings that cannot make a series: the reason, if any.
std::optional<std::string> crystalRefusal(const Arguments& a) {
  const CrystalSettings& c = a.crystal;
  // Frame 1 is the one that begins at the start angle, so a crystal series has no frame 0. The
  // spot series accepts 0.
  if (a.first == 0) return "with --crystal, FIRST is at least 1";
  // An oscillation of 0 would give each frame an empty angular range and so no Bragg spots.
  // Negative values pass, for a stage turning backwards.
  if (!std::isfinite(c.oscillationDeg) || c.oscillationDeg == 0)
    return "--oscillation must be a number other than 0";
  // Written as a negated comparison so that NaN is refused as well: NaN > 0 is false, whereas a
  // test for <= 0 would let it through.
  if (!(c.wavelength > 0)) return "--wavelength must be above 0";
  if (!(c.mosaicityDeg > 0)) return "--mosaicity must be above 0";
  if (!(c.distanceMm > 0)) return "--distance must be above 0";
  if (!(c.intensityScale > 0)) return "--scale must be above 0";
  if (!(c.recordedError >= 0 && std::isfinite(c.recordedError)))
    return "--error must be 0 or above";
  return std::nullopt;
}

// Reads the command line into `a`. Returns the reason it is refused, if it is;
// stops at --help or --version.
std::optional<std::string> parseArguments(int argc, const char* const argv[], Arguments& a) {
  bool operandsOnly = false;
  // `pos` also moves inside the loop, past the value of an option. That value is taken whatever it
  // looks like, so "--start -10" reads -10 as the angle and not as an option.
  for (int pos = 1; pos < argc; ++pos) {
    const std::string flag = argv[pos];
    // A lone "-" is too short for an option and counts as an operand, as does everything after
    // "--". Options and operands may otherwise be mixed in any order.
    if (operandsOnly || flag.size() < 2 || flag[0] != '-') {
      a.positional.push_back(flag);
      continue;
    }
    if (flag == "--") {
      operandsOnly = true;
    } else if (flag == "--help") {
      // Returns at once, so missing operands do not matter and the rest of the line is not looked
      // at. A mistake further left has already been refused by then.
      a.help = true;
      return std::nullopt;
    } else if (flag == "--version") {
      a.version = true;
      return std::nullopt;
    } else if (flag == "--crystal") {
      a.crystalMode = true;
    } else if (flag == "--beam-stop") {
      a.crystal.beamStop = true;
    } else if (flag == "--quiet" || flag == "-q") {
      a.quiet = true;
    } else if (!takesValue(flag)) {
      return "unrecognized option '" + flag + "'";
    } else if (pos + 1 >= argc) {
      return "option '" + flag + "' needs a value";
    } else if (const char* value = argv[++pos]; !readValue(flag, value, a)) {
      return "invalid value '" + std::string(value) + "' for option '" + flag + "'";
    }
  }
  // The counts are checked before the operands are read by position below: DIR is 0, FIRST is 1
  // and LAST is 2.
  if (a.positional.size() < 3) return "missing operand: DIR FIRST LAST are needed";
  if (a.positional.size() > 3) return "unexpected operand '" + a.positional[3] + "'";
  if (a.positional[0].empty()) return "DIR must not be empty";
  for (const int k : {1, 2})
    if (!parseNumber(a.positional[k].c_str(), 65535, k == 1 ? a.first : a.last))
      return "invalid frame number '" + a.positional[k] + "' (0 to 65535)";
  // Equal numbers are fine and make one frame. Since LAST is never below FIRST, the unsigned frame
  // count in main cannot wrap round.
  if (a.first > a.last)
    return "FIRST " + std::to_string(a.first) + " is above LAST " + std::to_string(a.last);
  // Crystal settings are checked for their ranges only in crystal mode; otherwise it is enough
  // that their values could be parsed.
  if (a.crystalMode) return crystalRefusal(a);
  return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
  Arguments a;
  // Comes before the help and version tests, but a line that reached --help or --version returns
  // no refusal and goes on to them.
  if (const std::optional<std::string> refusal = parseArguments(argc, argv, a))
    return refuseCommandLine(kProgram, *refusal);
  if (a.help) {
    printUsage();
    return 0;
  }
  if (a.version) {
    std::cout << kProgram << " (vexlar) " << VEXLAR_VERSION << "\n";
    return 0;
  }
  const std::string& dir = a.positional[0];
  std::error_code error;
  // Makes missing parent directories too, and does not count an existing directory as an error.
  // The overload with an error code reports failure through `error` instead of throwing.
  std::filesystem::create_directories(dir, error);
  if (error) return reportCannot("create directory", dir, error.message());
  if (a.quiet) silenceProgress();
  Progress progress("frames", a.last - a.first + 1);
  // Includes `last`: FIRST 3 and LAST 5 give three files, numbered 3, 4 and 5 without leading
  // zeros.
  for (unsigned long long n = a.first; n <= a.last; ++n) {
    const std::string path = dir + "/" + a.root + std::to_string(n) + ".bin";
    const auto number = static_cast<uint32_t>(n);
    // Only the binned read-out of a crystal frame is kept; its expanded counts are discarded. A
    // crystal frame depends on the settings and its number alone, so a series can be made in
    // several runs with different ranges.
    const std::vector<uint16_t> values =
        a.crystalMode ? crystalFrame(a.crystal, number).readout : sampleFrame(a.sample, number);
    // Any result but 0 is an error number for strerror. The run stops at the first failure, and
    // the frames written before it stay on disk.
    if (const int failure = writeRawFile(path, values, a.sample.width, a.sample.height)) {
      progress.clear();
      return reportCannot("write", path, std::strerror(failure));
    }
    // Counts frames done, from 1 up to the total given to Progress, whatever FIRST is.
    progress.tick(n - a.first + 1);
  }
  progress.clear();
  // Reached only when all frames have been written. Uses the same crystal settings as the frames,
  // so the listed intensities are the ones behind their spots in crystal mode.
  if (!a.truth.empty()) {
    const std::string truth =
        crystalTruthJson(a.crystal, static_cast<uint32_t>(a.first), static_cast<uint32_t>(a.last));
    if (const int failure = writeFile(a.truth, truth.data(), truth.size()))
      return reportCannot("write", a.truth, std::strerror(failure));
  }
  return 0;
}
