// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx/nxmx_series.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "errors/exceptions.h"
#include "experiment/description_rules.h"
#include "image/quad_geometry.h"
#include "nxmx/pixel_mask.h"
#include "series/frame_series.h"

// Converts a series of raw frames into one NXmx file and computes the scan angles, saturation
// value and times stored beside the pixels. convertSeriesToNxmx settles the range and sum, checks
// the description, creates the file and then lets FrameSeries::run pass each image to a callback
// that writes it. The callback marks written frames in `held`, which the steps after the run read
// to find the missing frames and the first and last times. The metadata is therefore filled in
// only after the run, and finish comes last.
ForwardRotation forwardRotation(const ExperimentDescription& d) {
  if (d.oscillation >= 0) return {d.axis, d.start, d.oscillation};
  // Start 10 and oscillation -0.5 become -10 and 0.5 about the reversed axis: two raw frames on,
  // -9 there is 9 about the old one. Subtracting from 0.0 keeps a zero component from becoming
  // -0.0.
  return {{0.0 - d.axis[0], 0.0 - d.axis[1], 0.0 - d.axis[2]}, 0.0 - d.start, 0.0 - d.oscillation};
}

ScanAngles scanAngles(const ExperimentDescription& d, uint32_t first, uint32_t frames,
                      uint32_t sum) {
  const ForwardRotation turn = forwardRotation(d);
  ScanAngles angles;
  for (uint32_t k = 0; k < frames; ++k) {
    // Worked out in double, so a first frame below rawFirst gives a negative offset instead of
    // wrapping. With rawFirst 1, first 11 and sum 4, frame k = 2 has offset 11 + 8 - 1 = 18.
    // Starting from k each time keeps rounding errors from adding up.
    const double rawOffset = static_cast<double>(first) + static_cast<double>(k) * sum - d.rawFirst;
    const double start = turn.start + rawOffset * turn.oscillation;
    angles.start.push_back(start);
    angles.end.push_back(start + sum * turn.oscillation);
  }
  return angles;
}

int64_t saturationValue(double saturated) {
  if (!std::isfinite(saturated) || saturated <= 1 || saturated > 0x1p31) return 0;
  // Rounding up before subtracting keeps the result strictly below the limit for whole and
  // fractional values alike: 10.5 gives 10, and 10 gives 9. At the upper bound, 2^31 gives 2^31 -
  // 1, the largest int32_t.
  return static_cast<int64_t>(std::ceil(saturated)) - 1;
}

std::string isoTime(const timespec& time) {
  std::tm utc{};
  gmtime_r(&time.tv_sec, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Appends after the seconds that strftime wrote; the division drops the rest, so 123999999 ns
  // prints as .123.
  std::snprintf(text + length, sizeof text - length, ".%03ldZ", time.tv_nsec / 1000000);
  return text;
}

namespace {

std::optional<std::string> modified(const std::string& fileName) {
  struct stat status {};
  // A file that cannot be examined leaves its time unset and does not stop the conversion.
  if (::stat(fileName.c_str(), &status) != 0) return std::nullopt;
  return isoTime(status.st_mtim);
}

// saturationValue of the files of `sum` raw frames; the description's saturation is
// that of one file of its own run, in counts.
int64_t fileSaturation(const std::string& fileName, const ExperimentDescription& d, uint16_t sum,
                       int16_t divisor) {
  // Scales to one raw frame, then to this run's sum: 23620 for a description with sum 2 is 11810
  // per raw frame, and 47240 with -s 4.
  const double saturated = d.saturation / d.sum * sum * divisor;
  const int64_t saturation = saturationValue(saturated);
  if (saturation == 0) {
    std::ostringstream reason;
    reason << "\"detector.saturation\" " << d.saturation << " makes files of " << sum
           << " raw frames saturate at " << saturated << " counts, "
           << (saturated > 1 ? "beyond every 32-bit pixel value" : "with no positive count below");
    refuseDescription(fileName, reason.str());
  }
  return saturation;
}

// The expanded size (fast, slow) of the description's read-out, whose sides the
// raw header holds in 16 bits; a frame must fit one HDF5 chunk of 4 GiB.
std::array<int32_t, 2> expandedFrameSize(const std::string& fileName,
                                         const ExperimentDescription& d) {
  const auto [width, height] = d.readout;
  // The sides are checked first, so expandedPixelCount only sees values from 1 to 65535. Exactly
  // 2^30 pixels make 2^32 bytes, one too many, and are refused.
  if (width < 1 || width > 65535 || height < 1 || height > 65535 ||
      expandedPixelCount(width, height) * sizeof(int32_t) > 0xFFFFFFFFu)
    refuseDescription(fileName, "\"frames.readout\" " + std::to_string(width) + " x " +
                                    std::to_string(height) + " is no read-out of one NXmx frame");
  return {expandedSize(width), expandedSize(height)};
}

}  // namespace

int convertSeriesToNxmx(const NxmxOptions& options) {
  const ExperimentDescription d = readExperiment(options.description);
  const auto narrow = [&](uint32_t value, const char* key) {
    if (value > 65535)
      refuseDescription(options.description, std::string("\"") + key + "\" is above 65535");
    return static_cast<uint16_t>(value);
  };
  // value_or evaluates its argument even when the option is set, so a description number above
  // 65535 is refused despite -c or -s.
  const uint16_t first = options.first.value_or(narrow(d.rawFirst, "frames.raw_first"));
  const uint16_t last = options.last.value_or(narrow(d.rawLast, "frames.raw_last"));
  const uint16_t sum = options.sum.value_or(narrow(d.sum, "frames.sum"));
  // -c has already been checked for order by the option parser, so this catches an inverted range
  // in the description.
  if (first > last) {
    std::cout << "*** Error: Inverted image range, " << last << "<" << first << "\n";
    throw myExcepts::Usage("Inverted image range");
  }
  // A group that starts within the range counts even if it is not full: raw frames 1 to 10 with
  // sum 4 give 9 / 4 + 1 = 3 frames, the third starting at 9.
  const uint32_t frames = (uint32_t{last} - first) / sum + 1;
  // This and the size check run before the output is created, so a refused description leaves no
  // temporary file.
  const int64_t saturation = fileSaturation(options.description, d, sum, options.longPixelDivisor);
  const std::array<int32_t, 2> frameSize = expandedFrameSize(options.description, d);
  const int32_t width = frameSize[0];
  const int32_t height = frameSize[1];

  std::cout << "---> Timepix converting files " << first << " to " << last << "\n"
            << "    output filename set to " << options.output << "\n"
            << "    summing " << sum << " images\n";
  NxmxFile file(options.output, options.compression, frames, width, height);
  std::vector<bool> held(frames, false);
  // The frames the description leaves out are not written, as a missing one is not:
  // by their output numbers, which are this conversion's when it converts the
  // description's raw frames with its -s.
  const std::set<uint32_t> excluded = first == d.rawFirst && sum == d.sum
                                          ? std::set<uint32_t>(d.excluded.begin(), d.excluded.end())
                                          : std::set<uint32_t>();
  FrameSeries series(options.dir, options.output, options.root, first, last, options.verbose);
  series.run(sum, options.longPixelDivisor, [&](uint16_t number, Image<int32_t>& image) {
    // `number` counts output frames upwards from first, not raw frames. With first 10 and sum 4,
    // number 12 is k = 2, whose first raw frame is 18.
    const uint32_t k = number - first;
    // Returning before held is set puts an excluded frame among the missing ones.
    if (excluded.count(number) != 0) return;
    if (image.width != width || image.height != height) {
      const std::string name = series.inputFileName(static_cast<uint16_t>(first + k * sum));
      std::cout << "*** Error: Frame " << name << " expands to " << image.width << " x "
                << image.height << " pixels, unlike the description's read-out of " << d.readout[0]
                << " x " << d.readout[1] << " (" << width << " x " << height << ")\n";
      throw myExcepts::BadFrame(name);
    }
    file.writeFrame(k, image);
    // Set only once writeFrame has returned, so a frame that threw stays marked as missing.
    held[k] = true;
  });
  // The two searches for the first and last held frame below have no bounds check and rely on at
  // least one being set.
  if (std::find(held.begin(), held.end(), true) == held.end()) {
    std::cout << "*** Error: Cannot write NXmx file " << options.output << ": no frame converted\n";
    throw myExcepts::OutputFailure(options.output);
  }

  NxmxMetadata m;
  m.distance = d.distance;
  m.beamCentre = d.beamCentre;
  m.pixelSize = d.pixelSize;
  m.saturation = saturation;
  m.pixelMask = pixelMask(width, height, d.untrusted);
  m.wavelength = d.wavelength;
  m.probe = d.probe;
  // The axis must come from the same forwardRotation that scanAngles uses; d.axis with these
  // angles would turn the wrong way for a negative oscillation.
  m.axis = forwardRotation(d).axis;
  ScanAngles angles = scanAngles(d, first, frames, sum);
  m.omega = std::move(angles.start);
  m.omegaEnd = std::move(angles.end);
  if (d.exposure) m.countTime = *d.exposure * sum;
  for (uint32_t k = 0; k < frames; ++k)
    if (!held[k]) m.missingFrames.push_back(k + 1);
  const auto rawName = [&](uint32_t number) {
    // The last group can run past 65535: a raw number of 65537 is looked up as 1.
    return series.inputFileName(static_cast<uint16_t>(number % 65536));
  };
  uint32_t firstHeld = 0;
  while (!held[firstHeld]) ++firstHeld;
  uint32_t lastHeld = frames - 1;
  while (!held[lastHeld]) --lastHeld;
  m.startTime = modified(rawName(first + firstHeld * sum));
  // Names the last raw file of the last held group: first 1, sum 4 and lastHeld 2 give 1 + 8 + 3 =
  // 12.
  m.endTimeEstimated = modified(rawName(first + lastHeld * sum + sum - 1));
  m.divisor = options.longPixelDivisor;
  m.sum = sum;
  // finish throws on failure, so the closing line is printed only for a file that has its final
  // name.
  file.finish(m);
  std::cout << "---> NXmx file " << options.output << ": " << frames << " frames, "
            << m.missingFrames.size() << " of them without data\n";
  return 0;
}
