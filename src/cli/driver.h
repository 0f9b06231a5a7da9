// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <functional>

// The program: picks the mode from the command line and runs it.
//   -V        banner and build line;
//   -f FILE   one TIFF or raw file into the CBF file named by -o;
//   otherwise the numbered series -c a:b, then the background step when -b > 0; a
//   series that converts no frame says so in one line on standard error, naming the
//   first file looked for and its directory, and still returns 0.
// Returns 0; every failure leaves as an exception (see errors/exceptions.h).
int runCommandLine(int argc, const char* const argv[]);

// runCommandLine behind the one handler of the process: a failure's text goes to
// standard error, after everything already printed has been flushed to standard
// output, and the status is non-zero (2 for a bad command line or -h, 1 otherwise).
// A run whose standard output could not be written completely also ends with 1.
int runCommandLineReportingFailure(int argc, const char* const argv[]);

// `program` behind the same handler: what every vexlar program's main returns.
int runReportingFailure(const std::function<int()>& program);
