// SPDX-License-Identifier: BSD-3-Clause
#include "input/read_ahead.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "errors/exceptions.h"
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

// What one read gave: the frame, the brightest index, the printed lines, or the
// exception's name.
struct Outcome {
  RawFrame frame;
  uint64_t maxIndex = 0;
  std::string out;
  std::string thrown;
};

template <typename Read>
Outcome capture(Read read) {
  Outcome o;
  testing::internal::CaptureStdout();
  try {
    read(o.frame, o.maxIndex);
  } catch (const myExcepts::FileMissing&) {
    o.thrown = "FileMissing";
  } catch (const myExcepts::BadFrame&) {
    o.thrown = "BadFrame";
  }
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

void expectSame(const Outcome& got, const Outcome& want, uint32_t n) {
  EXPECT_EQ(got.thrown, want.thrown) << "frame " << n;
  EXPECT_EQ(got.out, want.out) << "frame " << n;
  if (!want.thrown.empty()) return;
  EXPECT_EQ(got.frame.values, want.frame.values) << "frame " << n;
  EXPECT_EQ(got.frame.width, want.frame.width) << "frame " << n;
  EXPECT_EQ(got.frame.height, want.frame.height) << "frame " << n;
  EXPECT_EQ(got.frame.order, want.frame.order) << "frame " << n;
  EXPECT_EQ(got.maxIndex, want.maxIndex) << "frame " << n;
}

// Files changed within the last 50 ms are never read ahead (a rewrite could keep
// their times): a test that counts reads ahead lets its fresh files settle first.
void letSettle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::vector<uint16_t> frameValues(std::size_t count, uint32_t seed) {
  std::vector<uint16_t> values(count);
  for (std::size_t i = 0; i < count; ++i)
    values[i] = static_cast<uint16_t>((i * 2654435761u + seed * 40503u) % 11811);
  return values;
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
TEST(KernelQueue, TakesMoreHintsThanItHoldsAndClosesTheirFiles) {
  TempDir dir;
  writeBytes(dir / "f", std::vector<unsigned char>(4096, 1));
  const std::size_t before = openDescriptors();
  {
    KernelQueue queue;
    for (int i = 0; i < 100; ++i) queue.willNeed(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    queue.submit();
  }
  EXPECT_EQ(openDescriptors(), before);
}

// A walk read through the window gives, frame by frame, exactly what readRawFrame
// gives: across a change of size, trailing bytes, a truncated, an empty and a
// missing frame, in both byte orders and with the brightest pixel reported.
TEST(ReadAheadWindow, ReadsEveryFrameAsTheFileReaderDoes) {
  TempDir dir;
  const auto name = [&](uint32_t n) { return frameName(dir, n); };
  for (uint32_t n = 1; n <= 12; ++n) writeRaw(name(n), frameValues(512 * 512, n), 512, 512);
  writeRaw(name(4), frameValues(256 * 256, 4), 256, 256);
  std::vector<unsigned char> trailing = rawFileBytes(frameValues(512 * 512, 5), 512, 512);
  trailing.insert(trailing.end(), 1000, 0xFF);
  writeBytes(name(5), trailing);
  std::vector<unsigned char> cut = rawFileBytes(frameValues(512 * 512, 7), 512, 512);
  cut.resize(cut.size() - 3);
  writeBytes(name(7), cut);
  writeBytes(name(8), rawFileBytes({}, 0, 0));
  std::filesystem::remove(name(10));
  letSettle();

  for (const ByteOrder order : {ByteOrder::bigEndian, ByteOrder::host}) {
    ReadAheadWindow window(name, 1, 12);
    for (uint32_t n = 1; n <= 12; ++n) {
      const bool verbose = n % 2 == 1;
      const Outcome want =
          capture([&](RawFrame& f, uint64_t& m) { readRawFrame(name(n), verbose, m, f, order); });
      const Outcome got =
          capture([&](RawFrame& f, uint64_t& m) { window.read(n, verbose, m, f, order); });
      expectSame(got, want, n);
    }
    // Frames 3 to 5, 9, 11 and 12 are whole and no larger than the last frame read
    // when their reads ahead started (frame 6 too, when it is read two ahead): they
    // come from the reads ahead.
    if (KernelQueue().queued()) {
      EXPECT_GE(window.framesReadAhead(), 6U);
    }
  }
}

// A file that changes after its read ahead has started is read again as it now
// is: replaced by a rename, rewritten in place, cut short.
TEST(ReadAheadWindow, ReadsAChangedFileAsItNowIs) {
  TempDir dir;
  const auto name = [&](uint32_t n) { return frameName(dir, n); };
  for (uint32_t n = 1; n <= 8; ++n) writeRaw(name(n), frameValues(512 * 512, n), 512, 512);
  letSettle();
  ReadAheadWindow window(name, 1, 8);
  RawFrame frame;
  uint64_t maxIndex = 0;
  window.read(1, false, maxIndex, frame, ByteOrder::host);
  window.read(2, false, maxIndex, frame, ByteOrder::host);  // reads ahead 3 (and 4)

  writeRaw(dir / "new", frameValues(512 * 512, 33), 512, 512);
  std::filesystem::rename(dir / "new", name(3));
  // Far enough from the first write for a coarse file clock to tell them apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  writeRaw(name(4), frameValues(512 * 512, 44), 512, 512);

  window.read(3, false, maxIndex, frame, ByteOrder::host);
  EXPECT_EQ(frame.values, frameValues(512 * 512, 33));
  window.read(4, false, maxIndex, frame, ByteOrder::host);
  EXPECT_EQ(frame.values, frameValues(512 * 512, 44));

  window.read(5, false, maxIndex, frame, ByteOrder::host);  // reads ahead 6
  std::filesystem::resize_file(name(6), 15 + 2 * 512 * 511);
  testing::internal::CaptureStdout();
  EXPECT_THROW(window.read(6, false, maxIndex, frame, ByteOrder::host), myExcepts::BadFrame);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("holds 261632 of the 262144"),
            std::string::npos);
}

namespace {

// Frames 1 to 4 of a walk, and how many of frames 3 and 4 the window read ahead
// after `change` was done to frame 3 (or to both).
struct FreshnessCase {
  const char* name;
  std::function<void(const std::string& frame3, const std::string& frame4)> change;
  uint32_t readAhead;
};

}  // namespace

// Only a file whose every later change must show in its times is read ahead: one
// changed a moment ago could be rewritten within the same tick of the file clock,
// and one held open for writing could be changed through a mapping without new
// times. Such files are read the ordinary way.
TEST(ReadAheadWindow, ReadsAheadOnlyFilesWhoseChangesShowInTheirTimes) {
  if (!KernelQueue().queued()) GTEST_SKIP() << "no io_uring here";
  const FreshnessCase cases[] = {
      {"both settled", [](const std::string&, const std::string&) {}, 2},
      {"frame 3 changed just now",
       [](const std::string& f3, const std::string&) {
         writeRaw(f3, frameValues(512 * 512, 3), 512, 512);
       },
       1},
      {"both changed just now",
       [](const std::string& f3, const std::string& f4) {
         writeRaw(f3, frameValues(512 * 512, 3), 512, 512);
         writeRaw(f4, frameValues(512 * 512, 4), 512, 512);
       },
       0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto name = [&](uint32_t n) { return frameName(dir, n); };
    for (uint32_t n = 1; n <= 4; ++n) writeRaw(name(n), frameValues(512 * 512, n), 512, 512);
    letSettle();
    c.change(name(3), name(4));
    ReadAheadWindow window(name, 1, 4);
    RawFrame frame;
    uint64_t maxIndex = 0;
    for (uint32_t n = 1; n <= 4; ++n) {
      window.read(n, false, maxIndex, frame, ByteOrder::host);
      EXPECT_EQ(frame.values, frameValues(512 * 512, n)) << c.name << ", frame " << n;
    }
    EXPECT_EQ(window.framesReadAhead(), c.readAhead) << c.name;
  }
}

// A writer with a shared mapping changes the file's bytes without changing its
// times once its pages are dirty: frame 3, rewritten so after its read ahead
// started, must still come out as it now is.
TEST(ReadAheadWindow, AFrameRewrittenThroughAMappingIsReadAsItNowIs) {
  TempDir dir;
  const auto name = [&](uint32_t n) { return frameName(dir, n); };
  for (uint32_t n = 1; n <= 4; ++n) writeRaw(name(n), frameValues(512 * 512, n), 512, 512);
  const std::size_t bytes = 15 + 2 * 512 * 512;
  const int fd = ::open(name(3).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  auto* pixels = static_cast<unsigned char*>(map) + 15;
  // Every page dirty and writable now, the file's times stamped by this first write.
  for (std::size_t i = 0; i < 2 * 512 * 512; i += 512) pixels[i] = 0x01;
  letSettle();

  ReadAheadWindow window(name, 1, 4);
  RawFrame frame;
  uint64_t maxIndex = 0;
  window.read(1, false, maxIndex, frame, ByteOrder::host);
  window.read(2, false, maxIndex, frame, ByteOrder::host);  // reads 3 and 4 ahead, where it may
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (std::size_t i = 0; i < 2 * 512 * 512; i += 512) pixels[i] = 0x02;
  window.read(3, false, maxIndex, frame, ByteOrder::host);
  const Outcome want =
      capture([&](RawFrame& f, uint64_t& m) { readRawFrame(name(3), false, m, f); });
  EXPECT_EQ(frame.values, want.frame.values);
  EXPECT_EQ(frame.values[0] >> 8, 0x02);
  ::munmap(map, bytes);
}

namespace {

// Takes every free descriptor of the process until it goes.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) taken_.push_back(fd);
  }
  ~DescriptorsTaken() {
    for (const int fd : taken_) ::close(fd);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  std::vector<int> taken_;
};

}  // namespace

// When the process runs out of descriptors (a parent leaked many, another part of
// the program took them), the files held for work ahead are given up so that the
// frame can be read: no frame on disk ever counts as missing for it. If still
// none is free, the run fails with the reason.
TEST(ReadAheadWindow, RunningOutOfDescriptorsGivesUpTheWorkAhead) {
  if (!KernelQueue().queued()) GTEST_SKIP() << "no io_uring here: nothing is held ahead";
  TempDir dir;
  const auto name = [&](uint32_t n) { return frameName(dir, n); };
  for (uint32_t n = 1; n <= 12; ++n) writeRaw(name(n), frameValues(512 * 512, n), 512, 512);
  letSettle();
  // Frame 3, fresh, is not read ahead: it must be opened while the window holds the
  // files of frame 4 and of the hints, and no descriptor is free.
  writeRaw(name(3), frameValues(512 * 512, 3), 512, 512);
  const std::size_t before = openDescriptors();
  ReadAheadWindow window(name, 1, 12);
  RawFrame frame;
  uint64_t maxIndex = 0;
  window.read(1, false, maxIndex, frame, ByteOrder::host);
  window.read(2, false, maxIndex, frame, ByteOrder::host);
  {
    const DescriptorsTaken taken;
    for (uint32_t n = 3; n <= 12; ++n) {
      window.read(n, false, maxIndex, frame, ByteOrder::host);
      EXPECT_EQ(frame.values, frameValues(512 * 512, n)) << "frame " << n;
    }
  }
  EXPECT_EQ(openDescriptors(), before);

#if !defined(__SANITIZE_ADDRESS__)
  // UBSan tests memory through a pipe before it checks a virtual call: with no
  // descriptor free at all it reports the throw falsely.
  testing::internal::CaptureStdout();
  bool failed = false;
  {
    const DescriptorsTaken taken;
    try {
      window.read(12, false, maxIndex, frame, ByteOrder::host);
    } catch (const myExcepts::InputFailure&) {
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "*** Error: Cannot open file " + name(12) + ": Too many open files\n");
#endif
}
