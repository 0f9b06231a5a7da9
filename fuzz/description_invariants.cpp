// SPDX-License-Identifier: BSD-3-Clause
#include "description_invariants.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "image/quad_geometry.h"

namespace {

// Returns silently when the rule holds. Otherwise it names the broken rule on stderr and aborts
// instead of throwing, so no caller can catch the failure and the fuzz run stops at that input.
void require(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "an accepted description breaks the rule: %s\n", rule);
  std::abort();
}

// Both limits are inclusive, and NaN or an infinity fails. A rule that excludes its lower limit
// therefore needs its own comparison beside this one, as the wavelength does with > 0.
bool within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

bool coordinate(double value) {
  return within(value, -100000, 100000);
}

}  // namespace

// The checks run in order and the first broken one aborts, so later lines may rely on earlier
// ones.
void requireDescriptionRules(const ExperimentDescription& d) {
  const std::string& t = d.frameTemplate;
  // Searches backwards from the character before ".cbf" for the first that is not '#'. In
  // scan_##.cbf the search starts at index 6 and stops at 4, the underscore. The length is tested
  // below before any character is indexed.
  const std::size_t digits = t.find_last_not_of('#', t.size() - 5);
  require(t.size() <= 255 && t.find('/') == std::string::npos && t.size() >= 6 &&
              t.compare(t.size() - 4, 4, ".cbf") == 0 && t[t.size() - 5] == '#' &&
              digits != std::string::npos && t[digits] == '_',
          "the template is a file name ending in _#...#.cbf");
  require(d.rawFirst <= d.rawLast && d.rawLast <= 65535, "raw_first <= raw_last <= 65535");
  require(d.sum >= 1 && d.sum <= 65535, "1 <= sum <= 65535");
  // The checks above come first because they rule out a zero divisor and a negative difference.
  // Raw 1..10 with sum 3 gives last = 1 + 9 / 3 = 4, so the tenth raw frame still has an output
  // number.
  require(d.first == d.rawFirst && d.last == d.rawFirst + (d.rawLast - d.rawFirst) / d.sum,
          "first and last are the output numbers of the raw range");
  // The strict comparison also refuses duplicates; an empty list passes.
  for (std::size_t i = 0; i < d.missing.size(); ++i)
    require(d.missing[i] >= d.first && d.missing[i] <= d.last &&
                (i == 0 || d.missing[i - 1] < d.missing[i]),
            "missing ascends within first..last");
  // The low byte must not be zero: 256 and 512 fail, 257 passes.
  require(d.divisor >= 1 && d.divisor <= 32767 && (d.divisor & 0xFF) != 0,
          "a divisor vexlar's -X takes");
  // The product is formed in double, so two large sides cannot overflow an integer before the
  // comparison with the limit.
  require(d.readout[0] >= 1 && d.readout[0] <= 65535 && d.readout[1] >= 1 &&
              d.readout[1] <= 65535 &&
              double(expandedSize(d.readout[0])) * expandedSize(d.readout[1]) <= 2147483647.0,
          "a read-out of one CBF image");
  require(d.wavelength > 0 && within(d.wavelength, 0, 10), "0 < wavelength <= 10");
  require(!d.voltageKv || (*d.voltageKv > 0 && within(*d.voltageKv, 0, 10000)), "voltage");
  require(d.probe == "electron" || d.probe == "xray", "probe electron or xray");
  require(d.distance > 0 && within(d.distance, 0, 100000), "0 < distance <= 100000");
  require(coordinate(d.beamCentre[0]) && coordinate(d.beamCentre[1]), "beam centre");
  require(d.pixelSize > 0 && within(d.pixelSize, 0, 10), "0 < pixel size <= 10");
  // The limit grows with the sum: for sum 2 it is 23620.
  require(within(d.saturation, 1, 11810.0 * d.sum) && std::floor(d.saturation) == d.saturation,
          "a whole saturation in 1..11810 x sum");
  require(d.untrusted.size() <= 1000, "at most 1000 regions");
  std::size_t corners = 0;
  // Pixel regions are checked against the expanded size, not the read-out size.
  const double width = expandedSize(d.readout[0]);
  const double height = expandedSize(d.readout[1]);
  for (const UntrustedRegion& region : d.untrusted) {
    const std::vector<double>& n = region.numbers;
    for (const double v : n) require(coordinate(v), "region numbers within 100000");
    switch (region.shape) {
      case UntrustedRegion::Shape::rectangle:
        // The count is tested first, so a short list fails before its numbers are indexed.
        require(n.size() == 4 && n[0] < n[2] && n[1] < n[3], "x0 < x1 and y0 < y1");
        break;
      case UntrustedRegion::Shape::circle:
        require(n.size() == 3 && n[2] > 0, "a radius above 0");
        break;
      case UntrustedRegion::Shape::pixel:
        require(n.size() == 2 && std::floor(n[0]) == n[0] && std::floor(n[1]) == n[1] &&
                    n[0] >= 0 && n[1] >= 0 && n[0] < width && n[1] < height,
                "a whole pixel inside the image");
        break;
      case UntrustedRegion::Shape::polygon:
        require(region.corners.size() >= 3, "a polygon of 3 corners or more");
        for (const auto& [x, y] : region.corners) require(coordinate(x) && coordinate(y), "corner");
        // Corners add up over all polygons, so the limit can only be checked after the loop.
        corners += region.corners.size();
        break;
    }
  }
  require(corners <= 1000, "at most 1000 polygon corners in all");
  for (const double v : d.axis) require(coordinate(v), "axis within 100000");
  // This is the squared length, so the axis must be at least 1e-6 long.
  require(d.axis[0] * d.axis[0] + d.axis[1] * d.axis[1] + d.axis[2] * d.axis[2] >= 1e-12,
          "an axis that is not zero");
  require(within(d.start, -3600, 3600), "start within 3600 degrees");
  require(within(d.oscillation, -180, 180) && d.oscillation != 0, "0 < |oscillation| <= 180");
  require(!d.exposure || (*d.exposure > 0 && within(*d.exposure, 0, 100000)), "exposure");
}
