// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "experiment/experiment.h"
#include "nxmx/nxmx_file.h"
#include "nxmx/nxmx_options.h"

// The description's rotation as readers of NXmx want it, with rising angles (DIALS
// refuses a negative oscillation): a stage turning backwards is the same turn about
// the reversed axis, from the negated start, as vexlar's DIALS class presents it.
struct ForwardRotation {
  std::array<double, 3> axis;
  double start;        // degrees, at the start of raw frame rawFirst
  double oscillation;  // degrees per raw frame, >= 0
};
ForwardRotation forwardRotation(const ExperimentDescription& description);

// The scan of an NXmx file about forwardRotation's axis: frame k holds raw frames
// first + k x sum onwards, and turns from the angle of its first raw frame through
// sum x the oscillation, whether or not other frames are missing.
struct ScanAngles {
  std::vector<double> start;
  std::vector<double> end;
};
ScanAngles scanAngles(const ExperimentDescription& description, uint32_t first, uint32_t frames,
                      uint32_t sum);

// The NXmx saturation_value of a file whose counters saturate at `saturated` (in
// the file's units): the largest integer below it, 11809 for a read-out's cap of
// 11810 counts. NXmx calls every value up to saturation_value valid; DIALS flags a
// reflection overloaded for a pixel above the panel's top, which dxtbx up to 3.11
// reads as saturation_value and excludes, later dxtbx includes. Either way a pixel at
// the cap is flagged and every value below the cap stays (dxtbx 3.11: but the one
// next to it) trusted. dxtbx reads the field with int(), so a half-integer would
// give the same top. Returns 0 when no positive 32-bit pixel value lies below
// `saturated` (it is not a finite number above 1) or 32-bit pixels cannot reach it
// (it is above 2^31).
int64_t saturationValue(double saturated);

// `time` as ISO 8601 in UTC to the millisecond: "2026-12-23T14:16:38.123Z".
std::string isoTime(const timespec& time);

// The series of `options` converted into one NXmx file with the geometry of the
// description: prints vexlar's series banner, the verbose report as vexlar prints
// it, and a closing line naming the file and its frames. The frames have the size
// of the description's read-out, expanded; a frame that is missing, holds no
// complete frame or is of another size is left without data (every pixel -1) and
// reported as vexlar reports a bad frame. The start and estimated end
// times are the modification times of the first and last raw files converted: when
// the detector wrote them, as long as the files kept their times. Returns 0.
// Throws BadDescription, after its line, for a description it cannot use (a raw
// number above 65535, a saturation for which saturationValue gives 0, a read-out
// whose frame cannot be one HDF5 chunk), OutputFailure (after its
// line) when the file cannot be written or no frame converted, and what
// FrameSeries::run lets through.
int convertSeriesToNxmx(const NxmxOptions& options);
