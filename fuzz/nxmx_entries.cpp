// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx_entries.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "errors/exceptions.h"
#include "experiment/experiment.h"
#include "nxmx/nxmx_series.h"
#include "nxmx/pixel_mask.h"

int fuzzExperiment(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    std::string pattern = "/tmp/vexlar-fuzz-json-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    return pattern;
  }();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  try {
    const ExperimentDescription d = readExperiment(path);
    if (pixelMask(64, 64, d.untrusted).size() != 64 * 64) std::abort();
    if (scanAngles(d, d.rawFirst, 3, d.sum).start.size() != 3) std::abort();
  } catch (const myExcepts::BadDescription&) {
  }
  return 0;
}
