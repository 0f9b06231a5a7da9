// Writes a synthetic series of raw read-out files for demonstrations, tests and
// benchmarks: DIR/frame_value_<n>.bin for n = FIRST .. LAST.

#include <cstdlib>
#include <iostream>
#include <string>

#include "sample_series.h"

namespace {

void usage() {
  std::cerr
      << "usage: vexlar-make-series [-s SEED] [-w WIDTH] [-h HEIGHT] [-r ROOT] DIR FIRST LAST\n"
         "  writes DIR/ROOT<n>.bin (ROOT defaults to frame_value_) for n = FIRST..LAST\n";
}

bool parseNumber(const char* text, unsigned long long max, unsigned long long& value) {
  char* end = nullptr;
  value = std::strtoull(text, &end, 10);
  return end != text && *end == '\0' && value <= max;
}

}  // namespace

int main(int argc, char* argv[]) {
  SampleSettings settings;
  std::string root = "frame_value_";
  int pos = 1;
  for (; pos + 1 < argc && argv[pos][0] == '-'; pos += 2) {
    const std::string flag = argv[pos];
    unsigned long long value = 0;
    if (flag == "-r") {
      root = argv[pos + 1];
      continue;
    }
    if (!parseNumber(argv[pos + 1], flag == "-s" ? ~0ull : 65535, value) ||
        (flag != "-s" && value == 0)) {
      usage();
      return 2;
    }
    if (flag == "-s")
      settings.seed = value;
    else if (flag == "-w")
      settings.width = static_cast<uint16_t>(value);
    else if (flag == "-h")
      settings.height = static_cast<uint16_t>(value);
    else {
      usage();
      return 2;
    }
  }
  unsigned long long first = 0;
  unsigned long long last = 0;
  if (argc - pos != 3 || !parseNumber(argv[pos + 1], 65535, first) ||
      !parseNumber(argv[pos + 2], 65535, last) || first > last) {
    usage();
    return 2;
  }
  const std::string dir = argv[pos];
  for (unsigned long long n = first; n <= last; ++n) {
    const std::string path = dir + "/" + root + std::to_string(n) + ".bin";
    if (!writeRawFile(path, sampleFrame(settings, static_cast<uint32_t>(n)), settings.width,
                      settings.height)) {
      std::cerr << "vexlar-make-series: cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}
