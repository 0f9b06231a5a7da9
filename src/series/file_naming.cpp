// SPDX-License-Identifier: BSD-3-Clause
#include "series/file_naming.h"

#include <algorithm>
#include <cmath>

#include "errors/exceptions.h"

namespace {

// Builds the names of the output and stack files; both CBF variants share one helper, which pads
// the number to a common width and differs only in the text put before it.
std::string paddedName(const std::string& output, const char* kind, uint16_t number,
                       uint16_t spacer) {
  if (spacer == 0) throw myExcepts::Usage("Spacer must be > 0");
  const uint16_t widest = std::max(number, spacer);
  // The truncated logarithm plus one counts the digits: 99 gives 2 and 100 gives 3. The spacer
  // check above keeps its argument at 1 or more.
  const auto digits = static_cast<std::size_t>(std::log10(static_cast<double>(widest)) + 1.0);
  std::string name = output;
  if (name.empty() || name.back() != '_') name += '_';
  name += kind;
  const std::string decimal = std::to_string(number);
  name.append(digits > decimal.size() ? digits - decimal.size() : 0, '0');
  name += decimal;
  name += ".cbf";
  return name;
}

}  // namespace

std::string numberedCbfName(const std::string& output, uint16_t number, uint16_t spacer) {
  return paddedName(output, "", number, spacer);
}

std::string denoisedCbfName(const std::string& output, uint16_t number, uint16_t spacer) {
  return paddedName(output, "denoised_", number, spacer);
}

std::string stackFileName(uint16_t number) {
  return "frame_value_" + std::to_string(number) + ".bin";
}
