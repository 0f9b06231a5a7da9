// SPDX-License-Identifier: BSD-3-Clause
// Inputs that once troubled, or could trouble, the fuzz targets; each must pass
// through its entry point cleanly (the sanitizer build reports any fault).

#include <gtest/gtest.h>

#include <filesystem>

#include "entries.h"
#include "nxmx_entries.h"
#include "support/temp_dir.h"

namespace {

void runAll(const std::string& target, int (*entry)(const uint8_t*, size_t)) {
  const std::filesystem::path dir = std::filesystem::path(VEXLAR_FUZZ_REGRESSIONS) / target;
  int count = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    const std::vector<unsigned char> bytes = readBytes(file.path().string());
    testing::internal::CaptureStdout();
    EXPECT_EQ(entry(bytes.data(), bytes.size()), 0) << file.path();
    testing::internal::GetCapturedStdout();
    ++count;
  }
  EXPECT_GT(count, 0) << dir;
}

}  // namespace

TEST(FuzzRegressions, RawFrame) {
  runAll("raw_frame", fuzzRawFrame);
}
TEST(FuzzRegressions, TiffFrame) {
  runAll("tiff_frame", fuzzTiffFrame);
}
TEST(FuzzRegressions, CommandLine) {
  runAll("command_line", fuzzCommandLine);
}
TEST(FuzzRegressions, CbfWriter) {
  runAll("cbf_writer", fuzzCbfWriter);
}
TEST(FuzzRegressions, Experiment) {
  runAll("experiment", fuzzExperiment);
}
