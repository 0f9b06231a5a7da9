// SPDX-License-Identifier: BSD-3-Clause
#include "cli/driver.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <new>

#include "background/image_stack.h"
#include "cli/options.h"
#include "errors/exceptions.h"
#include "input/single_file.h"
#include "output/pending_file.h"
#include "series/frame_series.h"

namespace {

// The process exit statuses that runReportingFailure hands back; 0 comes only from a run that
// returned normally.
constexpr int kFailed = 1;
constexpr int kBadCommandLine = 2;

// True once a line of standard output could not be written (a full disk, a closed
// pipe, /dev/full): the XDS.INP lines and the error lines may be among the lost.
bool standardOutputLost() {
  // The order matters: std::cout passes its text on to stdout, and fflush then pushes that to the
  // descriptor. ferror and cout.fail stay set after an earlier failed write, so a loss is still
  // seen when this last flush succeeds.
  std::cout.flush();
  return std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || std::cout.fail();
}

// Returns `status` unchanged so that a handler can report and return in one statement. Testing for
// empty text first keeps back() from being called on an empty string.
int fail(const std::string& text, int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::cerr << text;
  if (text.empty() || text.back() != '\n') std::cerr << '\n';
  return status;
}

// The one line on standard error of a series run that converted no frame, which
// otherwise looks like a run that worked (status 0, the banner alone): a wrong -d,
// a wrong -r or zero-padded file names. It names the first file looked for and its
// directory, made absolute, and whether either is absent.
void warnNothingConverted(const std::string& firstFile) {
  const std::size_t slash = firstFile.rfind('/');
  const std::string name = slash == std::string::npos ? firstFile : firstFile.substr(slash + 1);
  const std::string given = slash == std::string::npos ? "." : firstFile.substr(0, slash + 1);
  std::error_code error;
  std::string directory = std::filesystem::absolute(given, error).lexically_normal().string();
  if (error) directory = given;
  if (!directory.ends_with('/')) directory += '/';
  struct stat info {};
  const char* absent = ::stat(given.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)
                           ? " (no such directory)"
                       : ::stat(firstFile.c_str(), &info) != 0 ? " (no such file)"
                                                               : "";
  std::cout.flush();
  std::cerr << " *** Warning: No frame converted; the first file looked for was " << name
            << " in the directory " << directory << absent << "\n";
}

}  // namespace

int runCommandLine(int argc, const char* const argv[]) {
  const ProgramOptions options(argc, argv);
  if (options.printBuilt) {
    std::cout << "*** This is the program vexlar to convert Timepix/Medipix binary format to cbf\n";
    printBuiltDate();
    return 0;
  }
  if (!options.infile.empty()) {
    convertSingleFile(options.infile, options.output, options.verbose, options.longPixelDivisor);
    return 0;
  }

  std::cout << "---> Timepix converting files " << options.first << " to " << options.last << "\n"
            << "    output filename set to " << options.output << "\n"
            << "    summing " << options.sum << " images\n";
  FrameSeries series(options.dir, options.output, options.root, options.first, options.last,
                     options.verbose);
  if (series.run(options.sum, options.longPixelDivisor) == 0)
    warnNothingConverted(series.inputFileName(options.first));
  if (options.background > 0) {
    ImageStack stack(options.dir, options.output, options.first, options.last);
    stack.subtract(options.background);
    stack.writedenoised();
  }
  return 0;
}

int runCommandLineReportingFailure(int argc, const char* const argv[]) {
  return runReportingFailure([argc, argv] { return runCommandLine(argc, argv); });
}

int runReportingFailure(const std::function<int()>& program) {
  try {
    const int status = program();
    if (const int error = syncWrittenFiles(); error != 0)
      return fail(std::string(" *** Error: The files written could not be synced to disk: ") +
                      std::strerror(error),
                  kFailed);
    if (standardOutputLost())
      return fail(" *** Error: standard output could not be written; lines were lost", kFailed);
    return status;
  } catch (const myExcepts::Usage& failure) {
    return fail(failure.errorText(), kBadCommandLine);
  } catch (const myExcepts::myException& failure) {
    // The files written before the failure stay, whole, as after a run that worked.
    syncWrittenFiles();
    return fail(failure.errorText(), kFailed);
  } catch (const std::bad_alloc&) {
    return fail(" *** Error: out of memory", kFailed);
  } catch (const std::exception& failure) {
    return fail(std::string(" *** Error: ") + failure.what(), kFailed);
  } catch (...) {
    return fail(" *** Error: unexpected failure", kFailed);
  }
}
