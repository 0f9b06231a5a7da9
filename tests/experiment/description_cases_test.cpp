// SPDX-License-Identifier: BSD-3-Clause
// vexlar-nxmx's reader on the one table of description cases that every reader must
// agree on (tests/experiment/description_cases.json; dials/test_description_rules.py
// runs the same table through the Python readers and the programs).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "description_cases.h"
#include "errors/exceptions.h"
#include "experiment/experiment.h"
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

}  // namespace

TEST(DescriptionCases, TheReaderGivesEveryVerdictOfTheTable) {
  const TempDir dir;
  const json cases = table();
  ASSERT_GT(cases.at("cases").size(), 50u);
  for (const json& entry : cases.at("cases")) {
    const std::string name = entry.at("name");
    const std::string path = dir / "d.vexlar.json";
    // The temporary stream closes at the end of this statement, so the reader finds the whole
    // text; binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << descriptionCaseText(cases.at("base"), entry);
    testing::internal::CaptureStdout();
    try {
      readExperiment(path);
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(entry.at("verdict"), "accept") << name << ": accepted";
      EXPECT_EQ(printed, "") << name;
    } catch (const myExcepts::BadDescription& failure) {
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(entry.at("verdict"), "refuse") << name << ": " << failure.message;
      if (!entry.contains("says")) continue;
      const std::string says = entry.at("says");
      EXPECT_NE(failure.message.find(says), std::string::npos) << name << ": " << failure.message;
      EXPECT_EQ(printed.rfind("*** Error: Experiment description " + path + ": ", 0), 0u)
          << name << ": " << printed;
      // The first newline must be the last character. Empty output would also pass here, as npos
      // equals 0 - 1, but the prefix check above fails on it.
      EXPECT_EQ(printed.find('\n'), printed.size() - 1) << name << ": one line wanted";
    }
  }
}
