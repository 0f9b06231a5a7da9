// SPDX-License-Identifier: BSD-3-Clause
#include "support/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "support/temp_dir.h"

std::string vexlarBinary() {
  return VEXLAR_BINARY;
}
std::string nxmxBinary() {
  return VEXLAR_NXMX_BINARY;
}
std::string makeSeriesBinary() {
  return VEXLAR_MAKE_SERIES;
}

namespace {
std::string slurp(const std::string& path) {
  const std::vector<unsigned char> bytes = readBytes(path);
  return {bytes.begin(), bytes.end()};
}
// Leaves the program to start with all but `free` of 256 descriptors taken by
// inherited copies of standard input, as under a parent that leaks descriptors.
void leakDescriptors(int free) {
  constexpr int kLimit = 256;
  const rlimit limit{kLimit, kLimit};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
  while (dup(0) >= 0) {
  }
  for (int fd = kLimit - free; fd < kLimit; ++fd) close(fd);
}

}  // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, const RunSettings& settings) {
  TempDir capture;
  const std::string outPath = capture / "stdout";
  const std::string errPath = capture / "stderr";
  // User 65534 may not be able to reach the build tree (under a private home, say):
  // it runs a copy of the program placed in `dir`, which the caller opened to it.
  std::string runnable = program;
  if (settings.asNobody && geteuid() == 0) {
    runnable = dir + "/program-run-as-nobody";
    std::filesystem::copy_file(program, runnable,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(runnable.c_str(), 0755);
  }
  std::vector<std::string> argvStrings{runnable};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const std::string& outTarget =
        settings.standardOutput.empty() ? outPath : settings.standardOutput;
    const int out = open(outTarget.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(dir.c_str()) != 0)
      _exit(127);
    if (settings.fileSizeLimit > 0) {
      if (settings.fileSizeSignalIgnored) std::signal(SIGXFSZ, SIG_IGN);
      const auto bytes = static_cast<rlim_t>(settings.fileSizeLimit);
      const rlimit limit{bytes, bytes};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (settings.memoryLimit > 0) {
      const auto bytes = static_cast<rlim_t>(settings.memoryLimit);
      const rlimit limit{bytes, bytes};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (settings.openFileLimit > 0) {
      const auto files = static_cast<rlim_t>(settings.openFileLimit);
      const rlimit limit{files, files};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (const int signalNumber : settings.ignoredSignals) std::signal(signalNumber, SIG_IGN);
    // A program that hangs (on a pipe, say) is ended rather than the test suite.
    alarm(settings.timeoutSeconds);
    if (settings.asNobody && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(127);
    // The program starts with the three standard streams only, whatever the test
    // runner left open.
    close_range(3, ~0U, 0);
    if (settings.freeDescriptors >= 0) leakDescriptors(settings.freeDescriptors);
    execv(runnable.c_str(), argv.data());
    _exit(127);
  }
  ProgramRun run;
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "cannot run " << program;
    return run;
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  return run;
}

void makeSeries(const std::string& dir, int first, int last, int seed, int width, int height) {
  const ProgramRun run =
      runProgram(makeSeriesBinary(),
                 {"-s", std::to_string(seed), "-w", std::to_string(width), "-h",
                  std::to_string(height), dir, std::to_string(first), std::to_string(last)},
                 dir);
  ASSERT_EQ(run.status, 0) << run.err;
}
