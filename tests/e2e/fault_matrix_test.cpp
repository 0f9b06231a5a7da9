// What the program does with the files an acquisition leaves on disk: each row
// runs the real binary on a small series with one fault, and checks the exit
// status, the error line, and which files exist afterwards. Every CBF file that
// exists must be complete and hold the right pixels; no temporary file may remain.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <signal.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include "support/cbf_read.h"
#include "support/reference.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

constexpr uint16_t kSize = 512;

// Frame n of the matrix: ordinary read-out values, a different pattern per frame.
std::vector<uint16_t> frameValues(int n) {
  std::vector<uint16_t> v(std::size_t{kSize} * kSize);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>((i * 31 + n * 977) % 200);
  return v;
}

// High-entropy values: such a frame compresses into a much larger CBF file.
std::vector<uint16_t> noisyValues(int n) {
  std::vector<uint16_t> v(std::size_t{kSize} * kSize);
  uint64_t s = 88172645463325252ull + n;
  for (auto& x : v) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    x = static_cast<uint16_t>(s % 11811);
  }
  return v;
}

struct Row {
  std::string name;
  std::function<void(const TempDir&)> prepare;  // after frames 1..3 were written
  std::vector<std::string> args;
  int status;
  std::string line;                  // expected in standard output ("" for none)
  std::vector<std::string> present;  // CBF files that must exist, complete
  std::vector<std::string> absent;   // files that must not exist
  std::function<std::vector<uint16_t>(int)> values = frameValues;
  long fileSizeLimit = 0;
};

std::string frame(int n) {
  return "frame_value_" + std::to_string(n) + ".bin";
}

void putBytes(const TempDir& dir, int n, const std::vector<unsigned char>& bytes) {
  writeBytes(dir / frame(n), bytes);
}

std::vector<unsigned char> headerBytes(std::size_t keep) {
  std::vector<unsigned char> b = rawFileBytes({}, kSize, kSize);
  b.resize(keep);
  return b;
}

std::vector<Row> rows() {
  const std::vector<std::string> series = {"-c", "1:3", "-o", "out", "-v"};
  std::vector<Row> r;
  r.push_back({"missing file",
               [](const TempDir& d) { std::filesystem::remove(d / frame(2)); },
               series,
               0,
               "Missing or ill-converted file numbers: \n2 2-2\n",
               {"out_1.cbf", "out_3.cbf"},
               {"out_2.cbf"}});
  r.push_back({"directory in place of a frame",
               [](const TempDir& d) {
                 std::filesystem::remove(d / frame(2));
                 std::filesystem::create_directory(d / frame(2));
               },
               series,
               0,
               "Missing or ill-converted file numbers: \n2 2-2\n",
               {"out_1.cbf", "out_3.cbf"},
               {"out_2.cbf"}});
  for (std::size_t keep = 0; keep < 15; ++keep)
    r.push_back({"file ending at header byte " + std::to_string(keep),
                 [keep](const TempDir& d) { putBytes(d, 2, headerBytes(keep)); },
                 series,
                 0,
                 "*** Error: File ./frame_value_2.bin ends inside its 15-byte header\n",
                 {"out_1.cbf", "out_3.cbf"},
                 {"out_2.cbf"}});
  r.push_back({"0 x 0 header",
               [](const TempDir& d) {
                 putBytes(d, 2, rawFileBytes({1, 2, 3}, 0, 0));
               },
               series,
               0,
               "*** Error: File ./frame_value_2.bin declares an empty frame of 0 x 0 pixels\n",
               {"out_1.cbf", "out_3.cbf"},
               {"out_2.cbf"}});
  r.push_back({"truncated pixel data",
               [](const TempDir& d) {
                 std::vector<unsigned char> b = readBytes(d / frame(2));
                 b.resize(15 + 2 * 1000 + 1);
                 putBytes(d, 2, b);
               },
               series,
               0,
               "*** Error: File ./frame_value_2.bin holds 1000 of the 262144 pixel values its "
               "header declares\n",
               {"out_1.cbf", "out_3.cbf"},
               {"out_2.cbf"}});
  r.push_back({"odd trailing byte",
               [](const TempDir& d) {
                 std::vector<unsigned char> b = readBytes(d / frame(2));
                 b.push_back(0x7F);
                 putBytes(d, 2, b);
               },
               series,
               0,
               "",
               {"out_1.cbf", "out_2.cbf", "out_3.cbf"},
               {}});
  r.push_back({"65535 x 65535 declared over a small file",
               [](const TempDir& d) {
                 putBytes(d, 2, rawFileBytes({1, 2, 3, 4}, 65535, 65535));
               },
               series,
               0,
               "*** Error: File ./frame_value_2.bin holds 4 of the 4294836225 pixel values its "
               "header declares\n",
               {"out_1.cbf", "out_3.cbf"},
               {"out_2.cbf"}});
  r.push_back(
      {"group of differing sizes",
       [](const TempDir& d) { writeRaw(d / frame(2), std::vector<uint16_t>(64 * 64), 64, 64); },
       {"-c", "1:3", "-s", "2", "-o", "grp"},
       0,
       "*** Error: Frame ./frame_value_2.bin is 64 x 64 pixels, unlike ./frame_value_1.bin "
       "(512 x 512)\n",
       {},
       {"grp_1.cbf", "grp_2.cbf"}});
  r.push_back({"-f with neither TIFF nor raw",
               [](const TempDir& d) {
                 writeBytes(d / "notes.txt", {'h', 'e', 'l', 'l', 'o'});
               },
               {"-f", "notes.txt", "-o", "single.cbf"},
               1,
               "*** Error: File notes.txt ends inside its 15-byte header\n",
               {},
               {"single.cbf"}});
  r.push_back({"-f with a corrupt TIFF",
               [](const TempDir& d) {
                 TIFF* t = TIFFOpen((d / "bad.tif").c_str(), "w");
                 TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 64u);
                 TIFFSetField(t, TIFFTAG_IMAGELENGTH, 64u);
                 TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
                 TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
                 TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
                 TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64u);
                 std::vector<uint16_t> row(64, 1234);
                 for (uint32_t y = 0; y < 64; ++y) TIFFWriteScanline(t, row.data(), y, 0);
                 TIFFClose(t);
                 std::vector<unsigned char> b = readBytes(d / "bad.tif");
                 for (std::size_t i = 8; i < 30; ++i) b[i] = 0xFF;
                 writeBytes(d / "bad.tif", b);
               },
               {"-f", "bad.tif", "-o", "single.cbf"},
               1,
               "*** Error: Cannot read row 0 of TIFF image \"bad.tif\". Exiting\n",
               {},
               {"single.cbf"}});
  r.push_back({"output into a missing directory",
               nullptr,
               {"-c", "1:3", "-o", "nowhere/out"},
               1,
               "*** Error: Cannot write CBF file nowhere/out_1.cbf: No such file or directory\n",
               {},
               {"nowhere"}});
  r.push_back({"output name is an existing directory",
               [](const TempDir& d) { std::filesystem::create_directory(d / "out_2.cbf"); },
               {"-c", "1:3", "-o", "out"},
               1,
               "*** Error: Cannot write CBF file out_2.cbf: Is a directory\n",
               {"out_1.cbf"},
               {"out_3.cbf"}});
  Row full{"full disk at the third file",
           nullptr,
           {"-c", "1:3", "-o", "out"},
           1,
           "*** Error: Cannot write CBF file out_3.cbf: CBFlib error 4096 (File too large)\n",
           {"out_1.cbf", "out_2.cbf"},
           {"out_3.cbf"}};
  full.values = [](int n) { return n == 3 ? noisyValues(n) : frameValues(n); };
  full.fileSizeLimit = 600 * 1024;
  r.push_back(full);
  return r;
}

}  // namespace

TEST(FaultMatrix, EveryFaultEndsCleanlyAndKeepsTheGoodFiles) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    for (int n = 1; n <= 3; ++n) writeRaw(dir / frame(n), row.values(n), kSize, kSize);
    if (row.prepare) row.prepare(dir);
    const ProgramRun run = runProgram(vexlarBinary(), row.args, dir.path(), row.fileSizeLimit);
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    if (row.line.empty()) {
      EXPECT_EQ(run.out.find("*** Error"), std::string::npos) << run.out;
    } else {
      EXPECT_NE(run.out.find(row.line), std::string::npos) << run.out;
    }
    for (const std::string& name : row.present) {
      ASSERT_TRUE(fileExists(dir / name)) << name;
      const int n = std::stoi(name.substr(name.rfind('_') + 1));
      const CbfContents c = readCbf(dir / name);
      EXPECT_EQ(c.pixels, referenceExpansion(row.values(n), kSize, kSize, 3).pixels) << name;
    }
    for (const std::string& name : row.absent) EXPECT_FALSE(fileExists(dir / name)) << name;
    for (const std::string& name : listDir(dir.path()))
      EXPECT_FALSE(name.starts_with(".")) << "temporary file left: " << name;
  }
}

// A run stopped by SIGINT or SIGTERM ends by that signal; the file it was writing is
// removed, and every file already in place is complete.
TEST(Interrupt, LeavesOnlyCompleteFiles) {
  TempDir dir;
  makeSeries(dir.path(), 1, 60, 4);
  for (const int signal : {SIGTERM, SIGINT}) {
    for (const int delayMs : {30, 90, 150}) {
      SCOPED_TRACE(std::to_string(signal) + " after " + std::to_string(delayMs) + " ms");
      const std::string out =
          dir / ("run" + std::to_string(signal) + "_" + std::to_string(delayMs));
      std::filesystem::create_directory(out);
      const pid_t child = fork();
      if (child == 0) {
        execl(vexlarBinary().c_str(), "vexlar", "-d", dir.path().c_str(), "-c", "1:60", "-o",
              (out + "/f").c_str(), "-s", "1", static_cast<char*>(nullptr));
        _exit(127);
      }
      usleep(delayMs * 1000);
      kill(child, signal);
      int status = 0;
      waitpid(child, &status, 0);
      // A run that finished before the signal came is fine too.
      if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), signal);
      } else {
        EXPECT_EQ(WEXITSTATUS(status), 0);
      }
      for (const std::string& name : listDir(out)) {
        ASSERT_FALSE(name.starts_with(".")) << "temporary file left: " << name;
        const CbfContents c = readCbf(out + "/" + name);
        EXPECT_EQ(c.pixels.size(), 516u * 516u) << name;
      }
    }
  }
}
