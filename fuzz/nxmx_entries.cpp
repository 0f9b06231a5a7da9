// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx_entries.h"

#include <cstdlib>

#include "description_invariants.h"
#include "entries.h"
#include "errors/exceptions.h"
#include "experiment/experiment.h"
#include "nxmx/nxmx_series.h"
#include "nxmx/pixel_mask.h"

// Only BadDescription counts as a refusal of the bytes; another exception leaves this function and
// ends the fuzzing run as a crash, just as the aborts on a wrong result size do.
int fuzzExperiment(const uint8_t* data, size_t size) {
  const std::string& path = scratchFileWith(data, size);
  try {
    const ExperimentDescription d = readExperiment(path);
    requireDescriptionRules(d);
    if (pixelMask(64, 64, d.untrusted).size() != 64 * 64) std::abort();
    if (scanAngles(d, d.rawFirst, 3, d.sum).start.size() != 3) std::abort();
  } catch (const myExcepts::BadDescription&) {
  }
  return 0;
}
