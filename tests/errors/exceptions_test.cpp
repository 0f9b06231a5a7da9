// SPDX-License-Identifier: BSD-3-Clause
#include "errors/exceptions.h"

#include <gtest/gtest.h>

#include <memory>

// Checks that the exception classes turn the text they are built from into the full line
// errorText() returns, both when made directly and when caught as the base type.
TEST(ErrorText, EachClassFormatsItsMessage) {
  const std::unique_ptr<myExcepts::myException> cases[] = {
      std::make_unique<myExcepts::FileMissing>("a.bin"),
      std::make_unique<myExcepts::Usage>("Help message"),
      std::make_unique<myExcepts::ImageFormat>("Missing width in TIFF file"),
      std::make_unique<myExcepts::Usage>(""),
      std::make_unique<myExcepts::InputFailure>("b.bin"),
      std::make_unique<myExcepts::StackChanged>("d/frame_value_4.bin"),
  };
  // Entry i belongs to cases[i], so both lists must keep one order and one length; an empty Usage
  // text still gives its prefix and newline.
  const char* expected[] = {
      " *** Error: File a.bin cannot be opened\n",
      " *** Error in Program Flow: Help message\n",
      " *** Error: Unsupported Image format. File Missing width in TIFF file\n",
      " *** Error in Program Flow: \n",
      " *** Error: File b.bin could not be read\n",
      " *** Error: Stack frame d/frame_value_4.bin changed during the background step\n",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i]->errorText(), expected[i]);
}

TEST(ErrorText, CaughtThroughTheBaseByReference) {
  try {
    throw myExcepts::FileMissing("x");
  } catch (const myExcepts::myException& e) {
    // message holds the bare text x, while errorText() adds the wording around it.
    EXPECT_EQ(e.message, "x");
    EXPECT_EQ(e.errorText(), " *** Error: File x cannot be opened\n");
  }
}
