// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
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

// `time` as ISO 8601 in UTC to the millisecond: "2026-12-23T14:16:38.123Z".
std::string isoTime(const timespec& time);

// The series of `options` converted into one NXmx file with the geometry of the
// description: prints vexlar's series banner, the verbose report as vexlar prints
// it, and a closing line naming the file and its frames. A frame that is missing,
// holds no complete frame or differs in size from the first is left without data
// (every pixel -1) and reported as vexlar reports it. The start and estimated end
// times are the modification times of the first and last raw files converted: when
// the detector wrote them, as long as the files kept their times. Returns 0.
// Throws BadDescription for a description it cannot use, OutputFailure (after its
// line) when the file cannot be written or no frame converted, and what
// FrameSeries::run lets through.
int convertSeriesToNxmx(const NxmxOptions& options);
