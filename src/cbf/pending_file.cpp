// SPDX-License-Identifier: BSD-3-Clause
#include "cbf/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "errors/exceptions.h"

namespace {

// The temporary file being written, for the signal handler: a fixed buffer, since
// the handler may only call async-signal-safe functions.
std::array<char, 4096> gPendingPath{};
volatile std::sig_atomic_t gHasPending = 0;

void track(const std::string& path) {
  gHasPending = 0;
  if (path.size() >= gPendingPath.size()) return;
  std::memcpy(gPendingPath.data(), path.c_str(), path.size() + 1);
  gHasPending = 1;
}

void untrack() {
  gHasPending = 0;
}

// The catchable signals whose default action ends the process. Each removes the
// temporary file first, then ends the process by the same signal.
constexpr std::array<int, 11> kEndingSignals = {SIGHUP,  SIGINT,    SIGQUIT, SIGPIPE,
                                                SIGALRM, SIGTERM,   SIGUSR1, SIGUSR2,
                                                SIGXCPU, SIGVTALRM, SIGPROF};

extern "C" void onInterrupt(int signalNumber) {
  if (gHasPending) ::unlink(gPendingPath.data());
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// Holds the ending signals back while the temporary file and its record for the
// handler change together: a signal between creating the file and recording its
// name would leave it behind. A held signal is delivered when this goes.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (const int signalNumber : kEndingSignals) sigaddset(&interrupts, signalNumber);
    sigprocmask(SIG_BLOCK, &interrupts, &saved_);
  }
  ~InterruptsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t saved_{};
};

mode_t creationMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// ".NAME.XXXXXX" beside the final name. The eight added characters are taken from
// the end of a long base name instead, so that the temporary name fits in a
// directory entry (255 bytes) whenever the final name does.
std::string tempTemplate(const std::string& finalName) {
  constexpr std::size_t kNameMax = 255;
  constexpr std::size_t kAdded = 8;
  const std::size_t slash = finalName.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : finalName.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? finalName : finalName.substr(slash + 1);
  if (base.size() > kNameMax - kAdded) base.resize(kNameMax - kAdded);
  return dir + "." + base + ".XXXXXX";
}

// True when `name` exists and this process may not write it: a plain fopen(name,
// "w") would fail, so replacing it by a rename must not happen either.
bool existsWriteProtected(const std::string& name) {
  return ::faccessat(AT_FDCWD, name.c_str(), F_OK, 0) == 0 &&
         ::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

}  // namespace

void reportWriteFailure(const std::string& finalName, const std::string& reason,
                        const std::string& kind) {
  std::cout << "*** Error: Cannot write " << kind << " file " << finalName << ": " << reason
            << "\n";
  throw myExcepts::OutputFailure(finalName);
}

PendingFile::PendingFile(std::string finalName, std::string kind)
    : finalName_(std::move(finalName)), kind_(std::move(kind)) {
  if (existsWriteProtected(finalName_)) fail(std::strerror(EACCES));
  std::string pattern = tempTemplate(finalName_);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = -1;
  int error = 0;
  {
    const InterruptsHeld held;
    fd = ::mkstemp(name.data());
    error = errno;
    if (fd >= 0) track(name.data());
  }
  if (fd < 0) fail(std::strerror(error));
  tempName_ = name.data();
  // A second descriptor on the file outlives the stream that CBFlib closes, so that
  // closing the file, where NFS and quotas report deferred write errors, is checked
  // before the file takes its final name.
  if (::fchmod(fd, creationMode()) != 0 || (closeCheck_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0 ||
      (stream_ = ::fdopen(fd, "w")) == nullptr) {
    error = errno;
    ::close(fd);
    if (closeCheck_ >= 0) ::close(closeCheck_);
    ::unlink(tempName_.c_str());
    untrack();
    fail(std::strerror(error));
  }
  std::setvbuf(stream_, nullptr, _IONBF, 0);
}

PendingFile::~PendingFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (closeCheck_ >= 0) ::close(closeCheck_);
  if (!committed_) {
    ::unlink(tempName_.c_str());
    untrack();
  }
}

FILE* PendingFile::takeStream() {
  FILE* stream = stream_;
  stream_ = nullptr;
  return stream;
}

void PendingFile::commit() {
  const int descriptor = std::exchange(closeCheck_, -1);
  if (::close(descriptor) != 0) fail(std::strerror(errno));
  int error = 0;
  {
    const InterruptsHeld held;
    if (std::rename(tempName_.c_str(), finalName_.c_str()) == 0) {
      committed_ = true;
      untrack();
    } else {
      error = errno;
    }
  }
  if (!committed_) fail(std::strerror(error));
}

void PendingFile::fail(const std::string& reason) const {
  reportWriteFailure(finalName_, reason, kind_);
}

void removePendingFileOnInterrupt() {
  for (const int signalNumber : kEndingSignals) {
    // A signal the parent chose to ignore (nohup, trap '' INT) stays ignored.
    struct sigaction current {};
    if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    std::signal(signalNumber, onInterrupt);
  }
}
