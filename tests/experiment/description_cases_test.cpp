// SPDX-License-Identifier: BSD-3-Clause
// vexlar-nxmx's reader on the one table of description cases that every reader must
// agree on (tests/experiment/description_cases.json;
// tests/python/description/test_description_rules.py runs the same table through the Python readers
// and the programs).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "description_cases.h"
#include "errors/exceptions.h"
#include "experiment/experiment.h"
#include "image/quad_geometry.h"
#include "nxmx/nxmx_series.h"
#include "nxmx/pixel_mask.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// Runs readExperiment over the shared case table and checks its verdicts. Each case is written to
// one scratch file, read with stdout captured, and judged by whether BadDescription is thrown.
// Accepted cases must print nothing; refused ones that carry expected words must print one line
// naming the path.
json table() {
  std::ifstream in(VEXLAR_DESCRIPTION_CASES);
  return json::parse(in);
}

// The pixels of `mask` holding `bit`, as runs [row, first column, column after the
// last] row by row.
json runsOf(const std::vector<uint32_t>& mask, int32_t width, uint32_t bit) {
  json runs = json::array();
  for (int32_t y = 0; y < static_cast<int32_t>(mask.size() / width); ++y) {
    for (int32_t x = 0; x < width;) {
      const auto on = [&](int32_t i) {
        return (mask[static_cast<std::size_t>(y) * width + i] & bit) != 0;
      };
      if (!on(x)) {
        ++x;
        continue;
      }
      const int32_t start = x;
      while (x < width && on(x)) ++x;
      runs.push_back({y, start, x});
    }
  }
  return runs;
}

// What the table says vexlar-nxmx writes from an accepted case: the axis exactly
// (the file holds it reversed for a backward turn) and the untrusted pixels of the
// pixel mask.
void expectWhatTheFileHolds(const json& entry, const ExperimentDescription& d) {
  const std::string name = entry.at("name");
  if (entry.contains("axis")) {
    EXPECT_EQ(json(forwardRotation(d).axis), entry.at("axis")) << name;
  }
  if (entry.contains("untrusted_runs")) {
    const int32_t width = expandedSize(d.readout[0]);
    const int32_t height = expandedSize(d.readout[1]);
    EXPECT_EQ(runsOf(pixelMask(width, height, d.untrusted), width, kMaskUntrusted),
              entry.at("untrusted_runs"))
        << name;
  }
}

}  // namespace

TEST(DescriptionCases, TheReaderGivesEveryVerdictOfTheTable) {
  const TempDir dir;
  const json cases = table();
  ASSERT_GT(cases.at("cases").size(), 50u);
  for (const json& entry : cases.at("cases")) {
    const std::string name = entry.at("name");
    const std::string path = dir / "d.vexlar.json";
    std::ofstream(path, std::ios::binary) << descriptionCaseText(cases.at("base"), entry);
    testing::internal::CaptureStdout();
    try {
      const ExperimentDescription d = readExperiment(path);
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(entry.at("verdict"), "accept") << name << ": accepted";
      EXPECT_EQ(printed, "") << name;
      expectWhatTheFileHolds(entry, d);
    } catch (const myExcepts::BadDescription& failure) {
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(entry.at("verdict"), "refuse") << name << ": " << failure.message;
      if (!entry.contains("says")) continue;
      const std::string says = entry.at("says");
      EXPECT_NE(failure.message.find(says), std::string::npos) << name << ": " << failure.message;
      EXPECT_EQ(printed.rfind("*** Error: Experiment description " + path + ": ", 0), 0u)
          << name << ": " << printed;
      EXPECT_EQ(printed.find('\n'), printed.size() - 1) << name << ": one line wanted";
    }
  }
}
