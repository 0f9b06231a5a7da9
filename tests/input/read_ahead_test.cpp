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
