// SPDX-License-Identifier: BSD-3-Clause
#include "series/file_naming.h"

#include <gtest/gtest.h>

#include "errors/exceptions.h"
#include "series/frame_series.h"

// Compares generated file names with literal expected strings. The numbered and denoised names are
// built from an output prefix, a number and a spacer that sets the zero padding. Input names come
// from a FrameSeries or from stackFileName, which treat the directory differently.
TEST(NumberedCbfName, PadsToTheWidestNumber) {
  struct Case {
    const char* output;
    uint16_t number, spacer;
    const char* name;
  };
  // The padding follows the digits of the spacer: 100 has three, so 7 becomes 007, while 1234 with
  // spacer 5 keeps its four digits. A prefix ending in an underscore gets no second one.
  const Case cases[] = {
      {"out", 7, 100, "out_007.cbf"},     {"out", 100, 100, "out_100.cbf"},
      {"scan_", 7, 9, "scan_7.cbf"},      {"out", 12, 65535, "out_00012.cbf"},
      {"out", 0, 10, "out_00.cbf"},       {"out", 1234, 5, "out_1234.cbf"},
      {"run/out", 7, 9, "run/out_7.cbf"}, {"out", 9999, 10000, "out_09999.cbf"},
  };
  for (const Case& c : cases) EXPECT_EQ(numberedCbfName(c.output, c.number, c.spacer), c.name);
}

TEST(DenoisedCbfName, InsertsDenoisedBeforeTheNumber) {
  EXPECT_EQ(denoisedCbfName("out", 3, 20), "out_denoised_03.cbf");
  EXPECT_EQ(denoisedCbfName("scan_", 98, 101), "scan_denoised_098.cbf");
  EXPECT_EQ(denoisedCbfName("scan", 5, 8), "scan_denoised_5.cbf");
}

TEST(NumberedCbfName, ZeroSpacerIsAUsageError) {
  for (auto name : {numberedCbfName, denoisedCbfName}) {
    try {
      (void)name("out", 0, 0);
      // Reached when the call returns normally; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE();
    } catch (const myExcepts::Usage& e) {
      EXPECT_EQ(e.message, "Spacer must be > 0");
    }
  }
}

TEST(InputNames, SeriesNormalisesItsDirectoryAndTheStackDoesNot) {
  struct Case {
    const char* dir;
    const char* root;
    const char* name;
  };
  const Case cases[] = {{"data", "frame_value_", "data/frame_value_12.bin"},
                        {"data/", "frame_value_", "data/frame_value_12.bin"},
                        {"data\\", "frame_value_", "data\\frame_value_12.bin"},
                        {"./", "run1_", "./run1_12.bin"},
                        {"", "frame_value_", "frame_value_12.bin"}};
  for (const Case& c : cases)
    EXPECT_EQ(FrameSeries(c.dir, "out", c.root, 1, 20, false).inputFileName(12), c.name);
  // The stack name is appended as it is, so the caller has to supply the separator.
  EXPECT_EQ(std::string("data") + stackFileName(12), "dataframe_value_12.bin");
}
