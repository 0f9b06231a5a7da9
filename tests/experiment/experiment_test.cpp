// SPDX-License-Identifier: BSD-3-Clause
#include "experiment/experiment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "errors/exceptions.h"
#include "support/temp_dir.h"

namespace {

// The example of docs/experiment.md.
const char* const kExample = R"({
  "format": "vexlar-experiment",
  "version": 1,
  "frames": {"template": "sample_###.cbf", "first": 1, "last": 100, "missing": [17],
             "raw_first": 1, "raw_last": 100, "sum": 1, "divisor": 3, "readout": [512, 512]},
  "beam": {"wavelength": 0.02508, "voltage_kv": 200.0, "probe": "electron"},
  "detector": {"distance": 530.0, "beam_centre": [240.5, 272.5], "pixel_size": 0.055,
               "saturation": 11810,
               "untrusted": [{"rectangle": [250, 0, 262, 270]}, {"circle": [240.5, 272.5, 12]},
                             {"polygon": [[0, 0], [10, 0], [10, 10]]}, {"pixel": [17, 300]}]},
  "goniometer": {"axis": [0.939693, 0.342020, 0.0], "start": 0.0, "oscillation": 0.25},
  "exposure": 0.1
})";

// The temporary stream closes at the end of its statement, so the text is on disk before the path
// is returned. The name is fixed: a second call with the same directory overwrites the first file.
std::string write(const TempDir& dir, const std::string& text) {
  const std::string path = dir / "d.vexlar.json";
  std::ofstream(path) << text;
  return path;
}

// Changes the first match only, in a copy, so kExample stays whole for the next caller. If `from`
// does not occur, find() gives npos and replace() throws, so a fragment that no longer matches the
// example stops the test instead of passing it on unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// A fault, and the words the error line must hold.
struct Fault {
  // Must match kExample to the space. The opening quote matters too: "first": 1 with its quote
  // does not match inside "raw_first": 1.
  const char* from;
  const char* to;
  // Looked for both in the exception's message and in the printed line.
  const char* says;
};
// Except for the last row, the edits leave valid JSON, so that the reader gets as far as the key
// at fault: the distance goes with its comma, and "beam": 3 is followed by a spare key "x" that
// takes over the open brace. 4294967296 is 2^32, which cut to 32 bits would be 0 and pass as in
// range, so the check has to come before any narrowing.
constexpr Fault kFaults[] = {
    {R"("version": 1)", R"("version": 2)", "version: expected 1"},
    {R"("format": "vexlar-experiment")", R"("format": "other")", "format: expected"},
    {R"("distance": 530.0,)", "", "detector.distance: missing"},
    {R"("distance": 530.0)", R"("distance": "far")", "detector.distance: expected a number"},
    {R"("sum": 1)", R"("sum": 1.5)", "frames.sum: expected a whole number"},
    {R"("sum": 1)", R"("sum": 0)", "frames.sum: expected a whole number in 1..65535"},
    {R"("first": 1)", R"("first": -1)", "frames.first: expected a whole number in 0..65535"},
    {R"("first": 1)", R"("first": 4294967296)",
     "frames.first: expected a whole number in 0..65535"},
    {R"("missing": [17])", R"("missing": [17, -3])",
     "frames.missing: expected ascending whole numbers in 1..100"},
    {R"("readout": [512, 512])", R"("readout": [512])", "frames.readout: expected 2 whole numbers"},
    {R"("beam_centre": [240.5, 272.5])", R"("beam_centre": [240.5, "x"])",
     "detector.beam_centre: expected 2 numbers"},
    {R"({"pixel": [17, 300]})", R"({"pixel": [17]})",
     "detector.untrusted[3].pixel: expected 2 whole numbers"},
    {R"({"pixel": [17, 300]})", R"({"ellipse": [1, 2]})",
     "detector.untrusted[3]: expected an object of one shape"},
    {R"([[0, 0], [10, 0], [10, 10]])", R"([[0, 0], [10, 0]])",
     "expected a list of at least 3 corners"},
    {R"("beam": {)", R"("beam": 3, "x": {)", "beam: expected an object"},
    {R"("exposure": 0.1)", R"("exposure": 0.1,)", "is not JSON"},
};

}  // namespace

TEST(ReadExperiment, ReadsEveryKeyOfTheExample) {
  const TempDir dir;
  const ExperimentDescription d = readExperiment(write(dir, kExample));
  EXPECT_EQ(d.frameTemplate, "sample_###.cbf");
  EXPECT_EQ(d.first, 1u);
  EXPECT_EQ(d.last, 100u);
  EXPECT_EQ(d.missing, std::vector<uint32_t>{17});
  EXPECT_EQ(d.rawFirst, 1u);
  EXPECT_EQ(d.rawLast, 100u);
  EXPECT_EQ(d.sum, 1u);
  EXPECT_EQ(d.divisor, 3);
  EXPECT_EQ(d.readout, (std::array<int32_t, 2>{512, 512}));
  EXPECT_DOUBLE_EQ(d.wavelength, 0.02508);
  EXPECT_DOUBLE_EQ(d.voltageKv.value(), 200.0);
  EXPECT_EQ(d.probe, "electron");
  EXPECT_DOUBLE_EQ(d.distance, 530.0);
  EXPECT_EQ(d.beamCentre, (std::array<double, 2>{240.5, 272.5}));
  EXPECT_DOUBLE_EQ(d.pixelSize, 0.055);
  EXPECT_DOUBLE_EQ(d.saturation, 11810);
  // Stops the test here on a wrong count, since the lines below index elements 0 to 3.
  ASSERT_EQ(d.untrusted.size(), 4u);
  // Regions keep the order of the document. A polygon's points are in `corners`, while the
  // rectangle and the pixel have theirs in `numbers`.
  EXPECT_EQ(d.untrusted[0].shape, UntrustedRegion::Shape::rectangle);
  EXPECT_EQ(d.untrusted[0].numbers, (std::vector<double>{250, 0, 262, 270}));
  EXPECT_EQ(d.untrusted[1].shape, UntrustedRegion::Shape::circle);
  EXPECT_EQ(d.untrusted[2].shape, UntrustedRegion::Shape::polygon);
  EXPECT_EQ(d.untrusted[2].corners.size(), 3u);
  EXPECT_EQ(d.untrusted[3].shape, UntrustedRegion::Shape::pixel);
  EXPECT_EQ(d.untrusted[3].numbers, (std::vector<double>{17, 300}));
  // Normalised (the example's is 3e-7 too long); the table of cases pins its bits.
  const double length = std::sqrt(0.939693 * 0.939693 + 0.342020 * 0.342020);
  // The tolerance is far below the 3e-7 correction, so an axis passed through as written would
  // fail.
  EXPECT_NEAR(d.axis[0], 0.939693 / length, 1e-15);
  EXPECT_NEAR(d.axis[1], 0.342020 / length, 1e-15);
  EXPECT_EQ(d.axis[2], 0.0);
  EXPECT_DOUBLE_EQ(d.start, 0.0);
  EXPECT_DOUBLE_EQ(d.oscillation, 0.25);
  EXPECT_DOUBLE_EQ(d.exposure.value(), 0.1);
}

TEST(ReadExperiment, OptionalKeysMayBeAbsent) {
  const TempDir dir;
  // The exposure is the last member, so another key takes its place to avoid a trailing comma.
  // This also shows that a key the reader does not know is accepted at the top level.
  std::string text = replaced(kExample, R"("exposure": 0.1)", R"("comment": "none")");
  text = replaced(text, R"("saturation": 11810,)", "");
  // Removed with the comma before it; the one after it then separates "last" from "raw_first".
  text = replaced(text, R"(, "missing": [17])", "");
  const ExperimentDescription d = readExperiment(write(dir, text));
  EXPECT_FALSE(d.exposure.has_value());
  EXPECT_TRUE(d.missing.empty());
  EXPECT_TRUE(d.excluded.empty());
  // The key is gone from the text, so this value is the reader's default.
  EXPECT_DOUBLE_EQ(d.saturation, 11810);
}

// The excluded frames and the missing ones stay in separate lists; neither is merged into the
// other.
TEST(ReadExperiment, FramesLeftOutAreRead) {
  const TempDir dir;
  const std::string text =
      replaced(kExample, R"("missing": [17])", R"("missing": [17], "excluded": [55, 60, 61])");
  const ExperimentDescription d = readExperiment(write(dir, text));
  EXPECT_EQ(d.excluded, (std::vector<uint32_t>{55, 60, 61}));
  EXPECT_EQ(d.missing, std::vector<uint32_t>{17});
}

TEST(ReadExperiment, RefusesEachFaultWithItsLine) {
  const TempDir dir;
  // Each row edits a fresh kExample, so the faults do not add up.
  for (const Fault& fault : kFaults) {
    const std::string path = write(dir, replaced(kExample, fault.from, fault.to));
    testing::internal::CaptureStdout();
    try {
      readExperiment(path);
      // Reached only if the reader returns. The failure is not fatal, so the remaining rows still
      // run.
      ADD_FAILURE() << "accepted: " << fault.to;
    } catch (const myExcepts::BadDescription& failure) {
      EXPECT_NE(failure.message.find(fault.says), std::string::npos) << failure.message;
    }
    // Outside the try block, so that the capture ends whether the text was refused or accepted;
    // GoogleTest allows one stdout capture at a time.
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind() from position 0 can match only at the start, so nothing may be printed before the
    // error line.
    EXPECT_EQ(printed.rfind("*** Error: Experiment description " + path + ": ", 0), 0u) << printed;
    EXPECT_NE(printed.find(fault.says), std::string::npos) << printed;
  }
}

TEST(ReadExperiment, AMissingFileIsRefused) {
  const TempDir dir;
  testing::internal::CaptureStdout();
  EXPECT_THROW(readExperiment(dir / "none.json"), myExcepts::BadDescription);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("cannot be opened"), std::string::npos);
}
