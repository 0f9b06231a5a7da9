// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <vector>

#include "experiment/experiment.h"
#include "nxmx/nxmx_file.h"
#include "nxmx/nxmx_options.h"

// The scan of an NXmx file: frame k holds raw frames first + k x sum onwards, and
// turns from the description's angle of its first raw frame through sum x the
// oscillation, whether or not other frames are missing.
struct ScanAngles {
  std::vector<double> start;
  std::vector<double> end;
};
ScanAngles scanAngles(const ExperimentDescription& description, uint32_t first, uint32_t frames,
                      uint32_t sum);

// The series of `options` converted into one NXmx file with the geometry of the
// description: prints vexlar's series banner, the verbose report as vexlar prints
// it, and a closing line naming the file and its frames. A frame that is missing,
// holds no complete frame or differs in size from the first is left without data
// (every pixel -1) and reported as vexlar reports it. Returns 0.
// Throws BadDescription for a description it cannot use, OutputFailure (after its
// line) when the file cannot be written or no frame converted, and what
// FrameSeries::run lets through.
int convertSeriesToNxmx(const NxmxOptions& options);
