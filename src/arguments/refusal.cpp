// SPDX-License-Identifier: BSD-3-Clause
#include "arguments/refusal.h"

#include <iostream>

// Standard output is flushed first, so text already printed there comes out before the refusal.
int refuseCommandLine(std::string_view program, const std::string& what) {
  std::cout.flush();
  std::cerr << program << ": " << what << "\nTry '" << program
            << " --help' for more information.\n";
  return kBadCommandLine;
}
