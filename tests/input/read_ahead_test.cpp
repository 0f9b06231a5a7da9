// SPDX-License-Identifier: BSD-3-Clause
#include "input/read_ahead.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

constexpr std::size_t kFileBytes = 1 << 19;

std::string frameName(const TempDir& dir, uint32_t n) {
  return dir / ("f_" + std::to_string(n));
}

// Pages of `path` in the page cache, as mincore counts them.
std::size_t residentPages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  void* map = ::mmap(nullptr, kFileBytes, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((kFileBytes + page - 1) / page);
  std::size_t resident = 0;
  if (::mincore(map, kFileBytes, in.data()) == 0)
    for (const unsigned char v : in) resident += v & 1;
  ::munmap(map, kFileBytes);
  return resident;
}

// Writes the file to disk and drops it from the page cache; false where the cache
// keeps it anyway (a tmpfs).
bool writeEvicted(const std::string& path) {
  writeBytes(path, std::vector<unsigned char>(kFileBytes, 7));
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  return residentPages(path) == 0;
}

// Whether the disk reads of `path` end within a minute: a hint only starts them.
bool arrives(const std::string& path) {
  for (int i = 0; i < 6000; ++i) {
    if (residentPages(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

}  // namespace

// Frames 1 to 8 are on disk and out of the cache; hinting before frame 2 brings
// frames 2 to 6 in, and nothing else.
TEST(ReadAheadWindow, BringsTheNextFramesIntoThePageCache) {
  TempDir dir;
  for (uint32_t n = 1; n <= 8; ++n)
    if (!writeEvicted(frameName(dir, n))) GTEST_SKIP() << "the page cache keeps " << dir.path();
  const std::size_t before = openDescriptors();
  {
    ReadAheadWindow window([&](uint32_t n) { return frameName(dir, n); }, 1, 8);
    window.before(2);
  }
  for (uint32_t n = 2; n <= 2 + ReadAheadWindow::kFramesAhead; ++n)
    EXPECT_TRUE(arrives(frameName(dir, n))) << "frame " << n;
  for (const uint32_t n : {1U, 2 + ReadAheadWindow::kFramesAhead + 1, 8U})
    EXPECT_EQ(residentPages(frameName(dir, n)), 0U) << "frame " << n;
  EXPECT_EQ(openDescriptors(), before);
}

// Missing frames, a FIFO (which must not block the walk) and a directory are
// passed over; a long walk keeps at most a few files open and closes them all.
TEST(ReadAheadWindow, PassesOverWhatIsNoRegularFileAndClosesEverything) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(frameName(dir, 3).c_str(), 0600), 0);
  std::filesystem::create_directory(frameName(dir, 5));
  for (uint32_t n = 6; n <= 200; ++n) writeBytes(frameName(dir, n), {1, 2, 3});
  const std::size_t before = openDescriptors();
  {
    ReadAheadWindow window([&](uint32_t n) { return frameName(dir, n); }, 1, 200);
    for (uint32_t n = 1; n <= 200; ++n) {
      window.before(n);
      EXPECT_LE(openDescriptors(), before + 24) << "frame " << n;
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

// A group of -s 100 asks for a hundred files at once: more than the queue holds.
TEST(AdviceQueue, TakesMoreHintsThanItHoldsAndClosesTheirFiles) {
  TempDir dir;
  writeBytes(dir / "f", std::vector<unsigned char>(4096, 1));
  const std::size_t before = openDescriptors();
  {
    AdviceQueue queue;
    for (int i = 0; i < 100; ++i) queue.willNeed(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    queue.submit();
  }
  EXPECT_EQ(openDescriptors(), before);
}
