#include "cbf/pending_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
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

extern "C" void onInterrupt(int signalNumber) {
  if (gHasPending) ::unlink(gPendingPath.data());
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// Holds SIGINT and SIGTERM back while the temporary file and its record for the
// handler change together: a signal between creating the file and recording its
// name would leave it behind. A held signal is delivered when this goes.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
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

std::string tempTemplate(const std::string& finalName) {
  const std::size_t slash = finalName.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : finalName.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? finalName : finalName.substr(slash + 1);
  return dir + "." + base + ".XXXXXX";
}

[[noreturn]] void reportFailure(const std::string& finalName, const std::string& what) {
  std::cout << "*** Error: Cannot write CBF file " << finalName << ": " << what << "\n";
  throw myExcepts::OutputFailure(finalName);
}

}  // namespace

PendingFile::PendingFile(std::string finalName) : finalName_(std::move(finalName)) {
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
  if (fd < 0) reportFailure(finalName_, std::strerror(error));
  tempName_ = name.data();
  if (::fchmod(fd, creationMode()) != 0 || (stream_ = ::fdopen(fd, "w")) == nullptr) {
    error = errno;
    ::close(fd);
    ::unlink(tempName_.c_str());
    untrack();
    reportFailure(finalName_, std::strerror(error));
  }
  std::setvbuf(stream_, nullptr, _IONBF, 0);
}

PendingFile::~PendingFile() {
  if (stream_ != nullptr) std::fclose(stream_);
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
  reportFailure(finalName_, reason);
}

void removePendingFileOnInterrupt() {
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
}
