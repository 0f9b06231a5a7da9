// SPDX-License-Identifier: BSD-3-Clause
#include "experiment/experiment.h"

#include <fstream>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "errors/exceptions.h"

namespace {

using nlohmann::json;

// A Timepix counter saturates at this many counts.
constexpr double kCounterMaximum = 11810;

[[noreturn]] void refuse(const std::string& fileName, const std::string& reason) {
  std::cout << "*** Error: Experiment description " << fileName << ": " << reason << "\n";
  throw myExcepts::BadDescription(fileName + ": " + reason);
}

// The description's keys, each read with its path for the error line.
class Reader {
 public:
  Reader(const json& root, std::string fileName) : root_(root), fileName_(std::move(fileName)) {}

  const json& object(const char* key) const {
    const json& node = find(root_, key, key);
    if (!node.is_object()) refuse(fileName_, std::string("\"") + key + "\" is not an object");
    return node;
  }

  template <typename T>
  T get(const json& parent, const char* section, const char* key) const {
    return convert<T>(find(parent, key, path(section, key)), path(section, key));
  }

  template <typename T>
  std::optional<T> optional(const json& parent, const char* section, const char* key) const {
    if (!parent.contains(key) || parent.at(key).is_null()) return std::nullopt;
    return get<T>(parent, section, key);
  }

  template <typename T>
  T convert(const json& node, const std::string& where) const {
    T value{};
    read(node, where, value);
    return value;
  }

  [[noreturn]] void fail(const std::string& reason) const { refuse(fileName_, reason); }

 private:
  // One value: a string, or a number of the field's type and range.
  template <typename T>
  void read(const json& node, const std::string& where, T& value) const {
    try {
      if constexpr (std::is_arithmetic_v<T>) {
        if (!node.is_number()) throw std::invalid_argument("not a number");
        if constexpr (std::is_integral_v<T>) {
          // An integer of the field's range: nlohmann's conversion would wrap -1 or
          // 2^40 around silently.
          if (!node.is_number_integer()) throw std::invalid_argument("not an integer");
          const bool fits = node.is_number_unsigned()
                                ? node.get<uint64_t>() <= uint64_t{std::numeric_limits<T>::max()}
                                : std::is_signed_v<T> &&
                                      node.get<int64_t>() >= int64_t{std::numeric_limits<T>::min()};
          if (!fits) throw std::out_of_range("outside the field's range");
        }
      }
      value = node.get<T>();
    } catch (const std::exception&) {
      refuse(fileName_, "\"" + where + "\" has the wrong type");
    }
  }

  // Lists element by element, so that every number is checked as a single one is.
  template <typename U>
  void read(const json& node, const std::string& where, std::vector<U>& list) const {
    if (!node.is_array()) refuse(fileName_, "\"" + where + "\" has the wrong type");
    list.resize(node.size());
    for (std::size_t i = 0; i < node.size(); ++i) read(node[i], where, list[i]);
  }

  template <typename U, std::size_t N>
  void read(const json& node, const std::string& where, std::array<U, N>& list) const {
    if (!node.is_array() || node.size() != N)
      refuse(fileName_, "\"" + where + "\" has the wrong type");
    for (std::size_t i = 0; i < N; ++i) read(node[i], where, list[i]);
  }

  static std::string path(const char* section, const char* key) {
    return section[0] == '\0' ? key : std::string(section) + "." + key;
  }

  const json& find(const json& parent, const char* key, const std::string& where) const {
    if (!parent.contains(key)) refuse(fileName_, "\"" + where + "\" is missing");
    return parent.at(key);
  }

  const json& root_;
  std::string fileName_;
};

UntrustedRegion readRegion(const Reader& reader, const json& entry) {
  using Shape = UntrustedRegion::Shape;
  struct Kind {
    const char* name;
    Shape shape;
    std::size_t numbers;
  };
  constexpr Kind kKinds[] = {{"rectangle", Shape::rectangle, 4},
                             {"circle", Shape::circle, 3},
                             {"pixel", Shape::pixel, 2},
                             {"polygon", Shape::polygon, 0}};
  if (!entry.is_object() || entry.size() != 1)
    reader.fail("an untrusted region is not an object of one shape");
  const std::string name = entry.begin().key();
  for (const Kind& kind : kKinds) {
    if (name != kind.name) continue;
    UntrustedRegion region;
    region.shape = kind.shape;
    const std::string where = "detector.untrusted." + name;
    if (kind.shape == Shape::polygon) {
      region.corners =
          reader.convert<std::vector<std::array<double, 2>>>(entry.begin().value(), where);
      if (region.corners.size() < 3) reader.fail("a polygon has fewer than 3 corners");
    } else {
      region.numbers = reader.convert<std::vector<double>>(entry.begin().value(), where);
      if (region.numbers.size() != kind.numbers)
        reader.fail("\"" + where + "\" does not hold " + std::to_string(kind.numbers) + " numbers");
    }
    return region;
  }
  reader.fail("unknown untrusted region \"" + name + "\"");
}

}  // namespace

ExperimentDescription readExperiment(const std::string& fileName) {
  std::ifstream in(fileName);
  if (!in) refuse(fileName, "cannot be opened");
  json root;
  try {
    root = json::parse(in);
  } catch (const json::exception& failure) {
    refuse(fileName, std::string("is not JSON (") + failure.what() + ")");
  }
  if (!root.is_object()) refuse(fileName, "is not a JSON object");
  const Reader reader(root, fileName);
  if (reader.get<std::string>(root, "", "format") != "vexlar-experiment")
    reader.fail("\"format\" is not \"vexlar-experiment\"");
  if (reader.get<int>(root, "", "version") != 1) reader.fail("\"version\" is not 1");

  ExperimentDescription d;
  const json& frames = reader.object("frames");
  d.frameTemplate = reader.optional<std::string>(frames, "frames", "template").value_or("");
  d.first = reader.get<uint32_t>(frames, "frames", "first");
  d.last = reader.get<uint32_t>(frames, "frames", "last");
  d.missing =
      reader.optional<std::vector<uint32_t>>(frames, "frames", "missing").value_or(d.missing);
  d.rawFirst = reader.get<uint32_t>(frames, "frames", "raw_first");
  d.rawLast = reader.get<uint32_t>(frames, "frames", "raw_last");
  d.sum = reader.get<uint32_t>(frames, "frames", "sum");
  d.divisor = reader.get<int32_t>(frames, "frames", "divisor");
  d.readout =
      reader.optional<std::array<int32_t, 2>>(frames, "frames", "readout").value_or(d.readout);
  if (d.sum == 0) reader.fail("\"frames.sum\" is 0");

  const json& beam = reader.object("beam");
  d.wavelength = reader.get<double>(beam, "beam", "wavelength");
  d.voltageKv = reader.optional<double>(beam, "beam", "voltage_kv");
  d.probe = reader.optional<std::string>(beam, "beam", "probe").value_or(d.probe);

  const json& detector = reader.object("detector");
  d.distance = reader.get<double>(detector, "detector", "distance");
  d.beamCentre = reader.get<std::array<double, 2>>(detector, "detector", "beam_centre");
  d.pixelSize = reader.get<double>(detector, "detector", "pixel_size");
  d.saturation =
      reader.optional<double>(detector, "detector", "saturation").value_or(kCounterMaximum * d.sum);
  if (detector.contains("untrusted")) {
    const json& regions = detector.at("untrusted");
    if (!regions.is_array()) reader.fail("\"detector.untrusted\" is not a list");
    for (const json& entry : regions) d.untrusted.push_back(readRegion(reader, entry));
  }

  const json& goniometer = reader.object("goniometer");
  d.axis = reader.get<std::array<double, 3>>(goniometer, "goniometer", "axis");
  d.start = reader.get<double>(goniometer, "goniometer", "start");
  d.oscillation = reader.get<double>(goniometer, "goniometer", "oscillation");
  d.exposure = reader.optional<double>(root, "", "exposure");
  return d;
}
