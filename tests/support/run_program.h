#pragma once

#include <string>
#include <vector>

// The built programs, as CMake placed them.
std::string vexlarBinary();
std::string makeSeriesBinary();

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `program` with `args` in the working directory `dir`, with no standard
// input. `fileSizeLimit` > 0 sets RLIMIT_FSIZE (bytes) with SIGXFSZ ignored, as
// on a full disk.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, long fileSizeLimit = 0);

inline ProgramRun runVexlar(const std::vector<std::string>& args, const std::string& dir) {
  return runProgram(vexlarBinary(), args, dir);
}

// Writes frames first..last of the synthetic series into `dir` (512 x 512 unless
// given), through the sample generator program.
void makeSeries(const std::string& dir, int first, int last, int seed = 1, int width = 512,
                int height = 512);
