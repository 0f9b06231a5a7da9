// SPDX-License-Identifier: BSD-3-Clause
#include "errors/exceptions.h"

namespace myExcepts {

// Each errorText wraps `message` in one line ending with a newline, so `message` must read as a
// fragment: FileMissing("a.raw") gives " *** Error: File a.raw cannot be opened". ImageFormat puts
// nothing after it, so there `message` has to carry the reason as well as the file name.
std::string FileMissing::errorText() const {
  return " *** Error: File " + message + " cannot be opened\n";
}

std::string Usage::errorText() const {
  return " *** Error in Program Flow: " + message + "\n";
}

std::string ImageFormat::errorText() const {
  return " *** Error: Unsupported Image format. File " + message + "\n";
}

std::string BadFrame::errorText() const {
  return " *** Error: File " + message + " holds no complete frame\n";
}

std::string OutputFailure::errorText() const {
  return " *** Error: File " + message + " cannot be written\n";
}

std::string InputFailure::errorText() const {
  return " *** Error: File " + message + " could not be read\n";
}

std::string BadDescription::errorText() const {
  return " *** Error: Experiment description " + message + "\n";
}

std::string StackChanged::errorText() const {
  return " *** Error: Stack frame " + message + " changed during the background step\n";
}

}  // namespace myExcepts
