// SPDX-License-Identifier: BSD-3-Clause
// Writes a synthetic series of raw read-out files for demonstrations, tests and
// benchmarks: DIR/frame_value_<n>.bin for n = FIRST .. LAST. By default the frames
// hold drifting spots on a Poisson background; with --crystal they are the rotation
// series of a known crystal, whose truth --truth writes as JSON.

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "crystal_series.h"
#include "progress/progress.h"
#include "sample_series.h"

namespace {

void usage() {
  std::cerr
      << "usage: vexlar-make-series [-s SEED] [-w WIDTH] [-h HEIGHT] [-r ROOT]\n"
         "                          [--quiet] [--crystal [CRYSTAL OPTIONS]] DIR FIRST LAST\n"
         "  writes DIR/ROOT<n>.bin (ROOT defaults to frame_value_) for n = FIRST..LAST\n"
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
         "  --laue GROUP                     -1, 2/m, mmm, 4/mmm, 6/mmm or m-3m [from the cell]\n"
         "  --scale F                        multiplies every intensity [1]\n"
         "  --truth FILE                     write the truth as JSON\n";
}

bool parseNumber(const char* text, unsigned long long max, unsigned long long& value) {
  char* end = nullptr;
  value = std::strtoull(text, &end, 10);
  return end != text && *end == '\0' && value <= max;
}

// A comma-separated list of exactly `out.size()` decimal numbers.
bool parseList(const std::string& text, std::span<double> out) {
  std::istringstream in(text);
  std::string item;
  std::size_t n = 0;
  while (std::getline(in, item, ',')) {
    if (n == out.size()) return false;
    char* end = nullptr;
    out[n++] = std::strtod(item.c_str(), &end);
    if (end == item.c_str() || *end != '\0') return false;
  }
  return n == out.size();
}

struct Arguments {
  SampleSettings sample;
  CrystalSettings crystal;
  bool crystalMode = false;
  bool quiet = false;
  std::string root = "frame_value_";
  std::string truth;
  std::vector<std::string> positional;
};

bool parseArguments(int argc, const char* const argv[], Arguments& a) {
  for (int pos = 1; pos < argc; ++pos) {
    const std::string flag = argv[pos];
    if (flag == "--crystal") {
      a.crystalMode = true;
      continue;
    }
    if (flag == "--beam-stop") {
      a.crystal.beamStop = true;
      continue;
    }
    if (flag == "--quiet") {
      a.quiet = true;
      continue;
    }
    if (flag.size() < 2 || flag[0] != '-') {
      a.positional.push_back(flag);
      continue;
    }
    if (pos + 1 >= argc) return false;
    const char* value = argv[++pos];
    unsigned long long number = 0;
    double scalar[1] = {0};
    bool ok = true;
    if (flag == "-r") {
      a.root = value;
    } else if (flag == "--truth") {
      a.truth = value;
    } else if (flag == "--laue") {
      a.crystal.laueGroup = value;
      ok = isKnownLaueGroup(value);
    } else if (flag == "-s") {
      ok = parseNumber(value, ~0ull, number);
      a.sample.seed = a.crystal.seed = number;
    } else if (flag == "-w" || flag == "-h") {
      ok = parseNumber(value, 65535, number) && number > 0;
      (flag == "-w" ? a.sample.width : a.sample.height) = static_cast<uint16_t>(number);
      (flag == "-w" ? a.crystal.width : a.crystal.height) = static_cast<uint16_t>(number);
    } else if (flag == "--cell") {
      ok = parseList(value, a.crystal.cell);
    } else if (flag == "--orientation") {
      ok = parseList(value, a.crystal.orientationDeg);
    } else if (flag == "--axis") {
      ok = parseList(value, a.crystal.axis);
    } else if (flag == "--beam") {
      double beam[2] = {0, 0};
      ok = parseList(value, beam);
      a.crystal.beamX = beam[0];
      a.crystal.beamY = beam[1];
    } else if (flag == "--oscillation" || flag == "--start" || flag == "--mosaicity" ||
               flag == "--distance" || flag == "--wavelength" || flag == "--scale") {
      ok = parseList(value, scalar);
      if (flag == "--oscillation") a.crystal.oscillationDeg = scalar[0];
      if (flag == "--start") a.crystal.startDeg = scalar[0];
      if (flag == "--mosaicity") a.crystal.mosaicityDeg = scalar[0];
      if (flag == "--distance") a.crystal.distanceMm = scalar[0];
      if (flag == "--wavelength") a.crystal.wavelength = scalar[0];
      if (flag == "--scale") a.crystal.intensityScale = scalar[0];
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return a.positional.size() == 3;
}

}  // namespace

int main(int argc, char* argv[]) {
  Arguments a;
  unsigned long long first = 0;
  unsigned long long last = 0;
  if (!parseArguments(argc, argv, a) || !parseNumber(a.positional[1].c_str(), 65535, first) ||
      !parseNumber(a.positional[2].c_str(), 65535, last) || first > last ||
      (a.crystalMode &&
       (first == 0 || !std::isfinite(a.crystal.oscillationDeg) || a.crystal.oscillationDeg == 0 ||
        !(a.crystal.wavelength > 0) || a.crystal.mosaicityDeg <= 0 || a.crystal.distanceMm <= 0 ||
        !(a.crystal.intensityScale > 0)))) {
    usage();
    return 2;
  }
  const std::string& dir = a.positional[0];
  if (a.quiet) silenceProgress();
  Progress progress("frames", last - first + 1);
  for (unsigned long long n = first; n <= last; ++n) {
    const std::string path = dir + "/" + a.root + std::to_string(n) + ".bin";
    const auto number = static_cast<uint32_t>(n);
    const std::vector<uint16_t> values =
        a.crystalMode ? crystalFrame(a.crystal, number).readout : sampleFrame(a.sample, number);
    if (!writeRawFile(path, values, a.sample.width, a.sample.height)) {
      progress.clear();
      std::cerr << "vexlar-make-series: cannot write " << path << "\n";
      return 1;
    }
    progress.tick(n - first + 1);
  }
  progress.clear();
  if (!a.truth.empty()) {
    std::ofstream out(a.truth);
    out << crystalTruthJson(a.crystal, static_cast<uint32_t>(first), static_cast<uint32_t>(last));
    if (!out.flush()) {
      std::cerr << "vexlar-make-series: cannot write " << a.truth << "\n";
      return 1;
    }
  }
  return 0;
}
