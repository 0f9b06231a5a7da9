// SPDX-License-Identifier: BSD-3-Clause
#include "experiment/experiment.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "experiment/description_rules.h"

namespace {

using nlohmann::json;

// Expects an entry that checkDescription has passed: an object with exactly one key, the shape's
// name, so begin() reaches the whole entry.
UntrustedRegion regionOf(const json& entry) {
  using Shape = UntrustedRegion::Shape;
  const std::string& name = entry.begin().key();
  const json& value = entry.begin().value();
  UntrustedRegion region;
  if (name == "polygon") {
    region.shape = Shape::polygon;
    region.corners = value.get<std::vector<std::array<double, 2>>>();
    return region;
  }
  // Every name not matched above becomes a pixel, so a shape added to the rules needs its own case
  // here.
  region.shape = name == "rectangle" ? Shape::rectangle
                 : name == "circle"  ? Shape::circle
                                     : Shape::pixel;
  region.numbers = value.get<std::vector<double>>();
  return region;
}

// Empty only when the key is absent; a null stored under it would make get throw. checkDescription
// adds no entry for an absent key whose default is null, so such a key arrives here as absent.
template <typename T>
std::optional<T> optionalValue(const json& parent, const char* key) {
  if (!parent.contains(key)) return std::nullopt;
  return parent.at(key).get<T>();
}

}  // namespace

ExperimentDescription readExperiment(const std::string& fileName) {
  // Not const, because checkDescription writes the defaults into it. The at() calls below rely on
  // that: on a missing key they would throw nlohmann's exception, not BadDescription.
  json root = parseDescription(fileName, readDescriptionFile(fileName));
  checkDescription(fileName, root);

  ExperimentDescription d;
  const json& frames = root.at("frames");
  // nlohmann converts numbers to the field's type without a range check, so the rules' bounds have
  // to fit these types.
  d.frameTemplate = frames.at("template");
  d.first = frames.at("first");
  d.last = frames.at("last");
  d.missing = frames.at("missing").get<std::vector<uint32_t>>();
  d.excluded = frames.at("excluded").get<std::vector<uint32_t>>();
  d.rawFirst = frames.at("raw_first");
  d.rawLast = frames.at("raw_last");
  d.sum = frames.at("sum");
  d.divisor = frames.at("divisor");
  d.readout = frames.at("readout").get<std::array<int32_t, 2>>();

  const json& beam = root.at("beam");
  d.wavelength = beam.at("wavelength");
  d.voltageKv = optionalValue<double>(beam, "voltage_kv");
  d.probe = beam.at("probe");

  const json& detector = root.at("detector");
  d.distance = detector.at("distance");
  d.beamCentre = detector.at("beam_centre").get<std::array<double, 2>>();
  d.pixelSize = detector.at("pixel_size");
  d.saturation = detector.at("saturation");
  for (const json& entry : detector.at("untrusted")) d.untrusted.push_back(regionOf(entry));

  const json& goniometer = root.at("goniometer");
  // A unit vector, as NeXus wants it, in the Python reader's arithmetic (the rules
  // keep the length at least 1e-6): both write the same axis.
  const auto [x, y, z] = goniometer.at("axis").get<std::array<double, 3>>();
  const double length = std::sqrt(x * x + y * y + z * z);
  // For example, [0, 3, 4] has length 5 and becomes [0, 0.6, 0.8].
  d.axis = {x / length, y / length, z / length};
  d.start = goniometer.at("start");
  d.oscillation = goniometer.at("oscillation");
  d.exposure = optionalValue<double>(root, "exposure");
  return d;
}
