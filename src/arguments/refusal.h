// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>
#include <string_view>

// The status of a bad command line in vexlar's GNU-style programs.
inline constexpr int kBadCommandLine = 2;

// Writes "PROGRAM: WHAT" and "Try 'PROGRAM --help' for more information." on
// standard error, as GNU programs do for a bad command line, and returns
// kBadCommandLine for main to return. Standard output gets nothing.
int refuseCommandLine(std::string_view program, const std::string& what);
