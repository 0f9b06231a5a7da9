// SPDX-License-Identifier: BSD-3-Clause
#include "output/pending_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/exceptions.h"

namespace {

// The temporary file being written, for the signal handler: its directory's
// descriptor and its name in it, in a fixed buffer, since the handler may only call
// async-signal-safe functions. A directory entry's name fits in 255 bytes.
std::array<char, 256> gPendingName{};
volatile std::sig_atomic_t gPendingDirectory = -1;
volatile std::sig_atomic_t gHasPending = 0;

void track(int directory, const std::string& name) {
  gHasPending = 0;
  if (name.size() >= gPendingName.size()) return;
  std::memcpy(gPendingName.data(), name.c_str(), name.size() + 1);
  gPendingDirectory = directory;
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
  if (gHasPending) ::unlinkat(gPendingDirectory, gPendingName.data(), 0);
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

mode_t creationMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The directory part of `name` with its trailing '/', or "" for a bare name.
std::string directoryOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash + 1);
}

// The name of `name` within its directory.
std::string baseOf(const std::string& name) {
  return name.substr(directoryOf(name).size());
}

// The file systems that committed files were written to, each with the name of the
// first such file, for the sync at the end of the run. Names, not descriptors: a run
// must not hold a descriptor more than it did (a parent may leave it few).
class WrittenFileSystems {
 public:
  void remember(int fileDescriptor, const std::string& name) {
    struct stat info {};
    if (::fstat(fileDescriptor, &info) != 0) return;
    for (const auto& [device, known] : written_)
      if (device == info.st_dev) return;
    written_.emplace_back(info.st_dev, name);
  }

  // syncfs through the file, or through its directory when the file cannot be
  // opened any more (removed, replaced by what cannot be opened at once).
  int syncAll() {
    int first = 0;
    for (const auto& [device, name] : written_) {
      int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        const std::string dir = directoryOf(name);
        fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      }
      const int error = fd < 0 ? errno : ::syncfs(fd) == 0 ? 0 : errno;
      if (fd >= 0) ::close(fd);
      if (first == 0) first = error;
    }
    written_.clear();
    return first;
  }

 private:
  std::vector<std::pair<dev_t, std::string>> written_;
};

WrittenFileSystems gWritten;

// Opens the directory `name` lies in, for renaming and removing entries in it by
// descriptor: once the file is created there, a rename of that directory (or of
// any above it) while the run goes on moves the file and its final name together.
// Returns -1 with errno set when it cannot.
int openDirectoryOf(const std::string& name) {
  const std::string dir = directoryOf(name);
  const char* path = dir.empty() ? "." : dir.c_str();
  // Read access lets the directory be synced through the descriptor; a directory
  // one may write but not list is named through a path descriptor.
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Creates ".BASE.XXXXXX" (six random letters or digits) in `directory`, exclusively
// and readable and writable only by this user, as mkstemp would. The eight added
// characters are taken from the end of a long base name instead, so that the
// temporary name fits in a directory entry (255 bytes) whenever the final name does.
// Returns the descriptor with the name in `created`, or -1 with errno set.
int createTemporary(int directory, const std::string& base, std::string& created) {
  constexpr std::size_t kNameMax = 255;
  constexpr std::size_t kAdded = 8;
  constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr int kTries = 100;
  std::string stem(1, '.');
  stem.append(base, 0, kNameMax - kAdded).push_back('.');
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
      return -1;
    created = stem;
    for (const unsigned char r : random) created += kLetters[r % kLetters.size()];
    const int fd =
        ::openat(directory, created.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// True when `name` exists and this process may not write it: a plain fopen(name,
// "w") would fail, so replacing it by a rename must not happen either.
bool existsWriteProtected(const std::string& name) {
  return ::faccessat(AT_FDCWD, name.c_str(), F_OK, 0) == 0 &&
         ::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

// The kernel's rule for symlinks in a sticky, world-writable directory such as /tmp
// (fs.protected_symlinks): only the link's owner, or the owner of a directory that
// owns the link too, may follow it. A link placed there by another user must not
// make this run write where that user chose.
bool mayFollow(const std::string& link, const struct stat& linkInfo) {
  const std::string dir = directoryOf(link);
  struct stat dirInfo {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &dirInfo) != 0) return false;
  const bool shared = (dirInfo.st_mode & S_ISVTX) != 0 && (dirInfo.st_mode & S_IWOTH) != 0;
  return !shared || linkInfo.st_uid == ::geteuid() || linkInfo.st_uid == dirInfo.st_uid;
}

// The file that fopen(name, "w") would write: `name` itself, or, through any chain
// of symlinks (a dangling one included), the name its last link points at. A link
// stays a link: the file it points at is replaced atomically, in its own directory.
// Returns errno when the links cannot be followed (a loop, a broken directory, a
// link another user placed in a shared directory), else 0 with `target` and its
// lstat in `info` (st_mode 0 when nothing of that name exists yet).
int resolveTarget(const std::string& name, std::string& target, struct stat& info) {
  constexpr int kMostLinks = 40;  // as the kernel's limit before ELOOP
  target = name;
  for (int links = 0;; ++links) {
    if (::lstat(target.c_str(), &info) != 0) {
      info.st_mode = 0;
      return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISLNK(info.st_mode)) return 0;
    if (links == kMostLinks) return ELOOP;
    if (!mayFollow(target, info)) return EACCES;
    std::vector<char> buffer(static_cast<std::size_t>(std::max<off_t>(info.st_size, 255)) + 2);
    const ssize_t length = ::readlink(target.c_str(), buffer.data(), buffer.size());
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) >= buffer.size()) return ENAMETOOLONG;
    const std::string pointsAt(buffer.data(), static_cast<std::size_t>(length));
    target = pointsAt.starts_with('/') ? pointsAt : directoryOf(target) + pointsAt;
  }
}

}  // namespace

void reportWriteFailure(const std::string& finalName, const std::string& reason,
                        const std::string& kind) {
  std::cout << "*** Error: Cannot write " << kind << " file " << finalName << ": " << reason
            << "\n";
  throw myExcepts::OutputFailure(finalName);
}

PendingFile::PendingFile(std::string finalName, std::string kind, Durability durability)
    : finalName_(std::move(finalName)), kind_(std::move(kind)), durability_(durability) {
  struct stat info {};
  if (const int error = resolveTarget(finalName_, targetName_, info); error != 0)
    fail(std::strerror(error));
  // A device, FIFO or socket cannot be replaced by a rename without destroying it
  // (run as root, -o /dev/null would become a regular file), and no write to one is
  // all-or-nothing: such names are refused. A directory is left to the rename, which
  // reports it.
  if (info.st_mode != 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
    fail("not a regular file");
  if (existsWriteProtected(targetName_)) fail(std::strerror(EACCES));
  directory_ = openDirectoryOf(targetName_);
  if (directory_ < 0) fail(std::strerror(errno));
  std::string created;
  int fd = -1;
  int error = 0;
  {
    const InterruptsHeld held;
    fd = createTemporary(directory_, baseOf(targetName_), created);
    error = errno;
    if (fd >= 0) track(directory_, created);
  }
  if (fd < 0) {
    ::close(directory_);
    fail(std::strerror(error));
  }
  tempBase_ = created;
  tempName_ = directoryOf(targetName_) + created;
  // A second descriptor on the file outlives the stream that CBFlib closes, so that
  // closing the file, where NFS and quotas report deferred write errors, is checked
  // before the file takes its final name.
  if (::fchmod(fd, creationMode()) != 0 || (closeCheck_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0 ||
      (stream_ = ::fdopen(fd, "w")) == nullptr) {
    error = errno;
    ::close(fd);
    if (closeCheck_ >= 0) ::close(closeCheck_);
    ::unlinkat(directory_, tempBase_.c_str(), 0);
    untrack();
    ::close(directory_);
    fail(std::strerror(error));
  }
  std::setvbuf(stream_, nullptr, _IONBF, 0);
}

PendingFile::~PendingFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (closeCheck_ >= 0) ::close(closeCheck_);
  if (!committed_) {
    ::unlinkat(directory_, tempBase_.c_str(), 0);
    untrack();
  }
  ::close(directory_);
}

FILE* PendingFile::takeStream() {
  FILE* stream = stream_;
  stream_ = nullptr;
  return stream;
}

void PendingFile::commit() {
  const int descriptor = std::exchange(closeCheck_, -1);
  if (durability_ == Durability::beforeRename) {
    if (::fsync(descriptor) != 0) {
      const int error = errno;
      ::close(descriptor);
      fail(std::strerror(error));
    }
  } else {
    // The disk writes start now, beside the next file's work; syncWrittenFiles waits
    // for them at the end of the run.
    ::sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    gWritten.remember(descriptor, targetName_);
  }
  if (::close(descriptor) != 0) fail(std::strerror(errno));
  int error = 0;
  {
    const InterruptsHeld held;
    if (::renameat(directory_, tempBase_.c_str(), directory_, baseOf(targetName_).c_str()) == 0) {
      committed_ = true;
      untrack();
    } else {
      error = errno;
    }
  }
  if (!committed_) fail(std::strerror(error));
  if (durability_ == Durability::beforeRename) ::fsync(directory_);
}

void PendingFile::fail(const std::string& reason) const {
  reportWriteFailure(finalName_, reason, kind_);
}

int syncWrittenFiles() {
  return gWritten.syncAll();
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

InterruptsHeld::InterruptsHeld() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (const int signalNumber : kEndingSignals) sigaddset(&interrupts, signalNumber);
  sigprocmask(SIG_BLOCK, &interrupts, &saved_);
}

InterruptsHeld::~InterruptsHeld() {
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
}
