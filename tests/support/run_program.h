// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>
#include <vector>

// The built programs, as CMake placed them.
std::string vexlarBinary();
std::string nxmxBinary();
std::string makeSeriesBinary();

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// How the program is started, beyond its arguments.
struct RunSettings {
  long fileSizeLimit = 0;             // > 0: RLIMIT_FSIZE in bytes, as on a full disk
  bool fileSizeSignalIgnored = true;  // with a limit: SIGXFSZ ignored, or left at its default
  long memoryLimit = 0;               // > 0: RLIMIT_AS in bytes
  long openFileLimit = 0;             // > 0: RLIMIT_NOFILE, files open at once
  int freeDescriptors = -1;           // >= 0: a parent that leaked all descriptors but these
  bool asNobody = false;              // when run as root: as user and group 65534 instead
  std::string standardOutput;         // a path to write standard output to instead of capturing it
  std::vector<int> ignoredSignals;    // set to SIG_IGN before the program starts
  unsigned timeoutSeconds = 120;      // then SIGALRM ends it
};

// Runs `program` with `args` in the working directory `dir`, with no standard
// input (/dev/null).
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, const RunSettings& settings);
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::string& dir, long fileSizeLimit = 0) {
  RunSettings settings;
  settings.fileSizeLimit = fileSizeLimit;
  return runProgram(program, args, dir, settings);
}

inline ProgramRun runVexlar(const std::vector<std::string>& args, const std::string& dir) {
  return runProgram(vexlarBinary(), args, dir);
}

// Writes frames first..last of the synthetic series into `dir` (512 x 512 unless
// given), through the sample generator program.
void makeSeries(const std::string& dir, int first, int last, int seed = 1, int width = 512,
                int height = 512);
