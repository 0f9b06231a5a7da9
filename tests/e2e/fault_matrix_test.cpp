// SPDX-License-Identifier: BSD-3-Clause
// What the program does with the files an acquisition leaves on disk: each row
// runs the real binary on a small series with one fault, and checks the exit
// status, the error line, and which files exist afterwards. Every CBF file that
// exists must be complete and hold the right pixels; no temporary file may remain.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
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
  RunSettings run = {};
  std::string errLine = {};                   // expected in standard error ("" for any)
  std::vector<std::string> alsoPresent = {};  // must exist and read back, pixels not compared
  std::vector<std::string> untouched = {};    // must still hold kOldBytes
  std::vector<std::pair<std::string, mode_t>> kinds = {};  // must still be of this type (lstat)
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

// A 64 x 64 16-bit TIFF in one strip, every pixel 1234.
void writeSmallTiff(const std::string& path, uint16_t compression) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 64u);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 64u);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64u);
  std::vector<uint16_t> row(64, 1234);
  for (uint32_t y = 0; y < 64; ++y) TIFFWriteScanline(t, row.data(), y, 0);
  TIFFClose(t);
}

void makeSparse(const std::string& path, uint16_t width, uint16_t height, off_t size) {
  writeBytes(path, rawFileBytes({7}, width, height));
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// What a file the run must leave alone holds before the run.
const std::vector<unsigned char> kOldBytes = {'o', 'l', 'd', '\n'};

void writeOld(const std::string& path) {
  writeBytes(path, kOldBytes);
}

// Faults found by trying to break the program on purpose.
std::vector<Row> moreRows() {
  const std::vector<std::string> series = {"-c", "1:3", "-o", "out", "-v"};
  const std::string longDir(70, 'd');
  const std::string longBase(244, 'b');
  std::vector<Row> r;
  r.push_back({"output path longer than a CIF block name",
               [longDir](const TempDir& d) { std::filesystem::create_directory(d / longDir); },
               {"-c", "1:3", "-o", longDir + "/out"},
               0,
               "",
               {longDir + "/out_1.cbf", longDir + "/out_2.cbf", longDir + "/out_3.cbf"},
               {}});
  r.push_back({"output name with a blank and a tab",
               nullptr,
               {"-c", "1:3", "-o", "my run\tA"},
               0,
               "",
               {"my run\tA_1.cbf", "my run\tA_2.cbf", "my run\tA_3.cbf"},
               {}});
  r.push_back({"final base name of 250 characters",
               nullptr,
               {"-c", "1:3", "-o", longBase},
               0,
               "",
               {longBase + "_1.cbf", longBase + "_3.cbf"},
               {}});
  r.push_back({"-f of a named pipe",
               [](const TempDir& d) { ASSERT_EQ(mkfifo((d / "pipe.bin").c_str(), 0600), 0); },
               {"-f", "pipe.bin", "-o", "single.cbf"},
               1,
               "*** Error: File pipe.bin is not a regular file (a pipe or a device); convert a "
               "copy of it. Exiting\n",
               {},
               {"single.cbf"}});
  r.push_back({"-f of a device",
               nullptr,
               {"-f", "/dev/zero", "-o", "single.cbf"},
               1,
               "*** Error: File /dev/zero is not a regular file",
               {},
               {"single.cbf"}});
  r.push_back({"-f of a TIFF whose directory was lost",
               [](const TempDir& d) {
                 writeSmallTiff(d / "cut.tif", COMPRESSION_NONE);
                 // libtiff writes the directory after the pixels: cut it off.
                 ASSERT_EQ(truncate((d / "cut.tif").c_str(), 8 + 64 * 64 * 2), 0);
               },
               {"-f", "cut.tif", "-o", "single.cbf"},
               1,
               "*** Error: File cut.tif begins like a TIFF image, but libtiff cannot read it. "
               "Exiting\n",
               {},
               {"single.cbf"}});
  r.push_back({"-f of an image CBFlib's compressor would overrun on",
               [](const TempDir& d) {
                 std::vector<uint16_t> v(32 * 32);
                 uint64_t x = 12345;
                 for (auto& value : v)
                   value = static_cast<uint16_t>((x = x * 6364136223846793005ull + 1) >> 48);
                 writeRaw(d / "steep.bin", v, 32, 32);
               },
               {"-f", "steep.bin", "-X", "1000", "-o", "single.cbf"},
               1,
               "*** Error: Cannot write CBF file single.cbf: its values change too steeply for "
               "CBFlib's byte-offset compressor\n",
               {},
               {"single.cbf"}});
  Row limit{"file-size limit with SIGXFSZ at its default",
            nullptr,
            {"-c", "1:3", "-o", "out"},
            1,
            "*** Error: Cannot write CBF file out_3.cbf: CBFlib error 4096 (File too large)\n",
            {"out_1.cbf", "out_2.cbf"},
            {"out_3.cbf"}};
  limit.values = [](int n) { return n == 3 ? noisyValues(n) : frameValues(n); };
  limit.run.fileSizeLimit = 600 * 1024;
  limit.run.fileSizeSignalIgnored = false;
  r.push_back(limit);
  Row protectedName{"write-protected final name",
                    [](const TempDir& d) {
                      ASSERT_EQ(chmod(d.path().c_str(), 0777), 0);
                      writeOld(d / "out_2.cbf");
                      ASSERT_EQ(chmod((d / "out_2.cbf").c_str(), 0444), 0);
                    },
                    {"-c", "1:3", "-o", "out"},
                    1,
                    "*** Error: Cannot write CBF file out_2.cbf: Permission denied\n",
                    {"out_1.cbf"},
                    {"out_3.cbf"}};
  protectedName.run.asNobody = true;
  protectedName.untouched = {"out_2.cbf"};
  r.push_back(protectedName);
  Row sparse{"1 x 1 header over a 2 GiB sparse file",
             [](const TempDir& d) { makeSparse(d / frame(2), 1, 1, off_t{2} << 30); },
             series,
             0,
             "",
             {"out_1.cbf", "out_3.cbf"},
             {}};
  sparse.alsoPresent = {"out_2.cbf"};
#if !defined(__SANITIZE_ADDRESS__)
  sparse.run.memoryLimit = long{1} << 30;  // the sanitizers reserve more address space
#endif
  r.push_back(sparse);
  r.push_back({"65535 x 65535 declared over a sparse file of that size",
               [](const TempDir& d) {
                 makeSparse(d / frame(2), 65535, 65535, 15 + off_t{2} * 65535 * 65535);
               },
               series,
               0,
               "*** Error: File ./frame_value_2.bin declares 65535 x 65535 pixels, more than "
               "the 2147483647 of one CBF image once widened\n",
               {"out_1.cbf", "out_3.cbf"},
               {"out_2.cbf"}});
  // Eight files open at once: the three standard streams, an input, the output and
  // its temporary name leave little room, and reading ahead must not take it.
  Row fewFiles{"a tight limit on open files",           nullptr, series, 0, "",
               {"out_1.cbf", "out_2.cbf", "out_3.cbf"}, {}};
  fewFiles.run.openFileLimit = 8;
  r.push_back(fewFiles);
  Row full{"standard output to a full device",      nullptr, series, 1, "",
           {"out_1.cbf", "out_2.cbf", "out_3.cbf"}, {}};
  full.run.standardOutput = "/dev/full";
  full.errLine = " *** Error: standard output could not be written; lines were lost\n";
  r.push_back(full);
  return r;
}

// Names of the output that are not regular files: the run writes through a symlink
// into the file it points at, and refuses devices, FIFOs and sockets, which a rename
// would destroy. Each is made in the test's own directory.
std::vector<Row> specialOutputRows() {
  const std::vector<std::string> series = {"-c", "1:3", "-o", "out"};
  const std::string notRegular = "*** Error: Cannot write CBF file out_2.cbf: not a regular file\n";
  std::vector<Row> r;
  Row link{"symlink at the final name",
           [](const TempDir& d) {
             std::filesystem::create_directory(d / "elsewhere");
             writeOld(d / "elsewhere/t_2.cbf");
             std::filesystem::create_symlink("elsewhere/t_2.cbf", d / "out_2.cbf");
           },
           series,
           0,
           "",
           {"out_1.cbf", "out_2.cbf", "out_3.cbf", "elsewhere/t_2.cbf"},
           {}};
  link.kinds = {{"out_2.cbf", S_IFLNK}, {"elsewhere/t_2.cbf", S_IFREG}};
  r.push_back(link);
  Row dangling{
      "dangling symlink at the final name",
      [](const TempDir& d) { std::filesystem::create_symlink("made_2.cbf", d / "out_2.cbf"); },
      series,
      0,
      "",
      {"out_1.cbf", "out_2.cbf", "out_3.cbf", "made_2.cbf"},
      {}};
  dangling.kinds = {{"out_2.cbf", S_IFLNK}};
  r.push_back(dangling);
  Row loop{"symlink loop at the final name",
           [](const TempDir& d) { std::filesystem::create_symlink("out_2.cbf", d / "out_2.cbf"); },
           series,
           1,
           "*** Error: Cannot write CBF file out_2.cbf: Too many levels of symbolic links\n",
           {"out_1.cbf"},
           {"out_3.cbf"}};
  loop.kinds = {{"out_2.cbf", S_IFLNK}};
  r.push_back(loop);
  Row fifo{"FIFO at the final name",
           [](const TempDir& d) { ASSERT_EQ(mkfifo((d / "out_2.cbf").c_str(), 0600), 0); },
           series,
           1,
           notRegular,
           {"out_1.cbf"},
           {"out_3.cbf"}};
  fifo.kinds = {{"out_2.cbf", S_IFIFO}};
  r.push_back(fifo);
  Row linkToFifo{"symlink to a FIFO at the final name",
                 [](const TempDir& d) {
                   ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0600), 0);
                   std::filesystem::create_symlink("pipe", d / "out_2.cbf");
                 },
                 series,
                 1,
                 notRegular,
                 {"out_1.cbf"},
                 {"out_3.cbf"}};
  linkToFifo.kinds = {{"out_2.cbf", S_IFLNK}, {"pipe", S_IFIFO}};
  r.push_back(linkToFifo);
  Row socketName{"socket at the final name",
                 [](const TempDir& d) {
                   const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                   sockaddr_un address{};
                   address.sun_family = AF_UNIX;
                   const std::string path = d / "out_2.cbf";
                   ASSERT_LT(path.size(), sizeof(address.sun_path));
                   std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
                   ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
                   close(fd);
                 },
                 series,
                 1,
                 notRegular,
                 {"out_1.cbf"},
                 {"out_3.cbf"}};
  socketName.kinds = {{"out_2.cbf", S_IFSOCK}};
  r.push_back(socketName);
  Row single{"-f into a FIFO",
             [](const TempDir& d) { ASSERT_EQ(mkfifo((d / "fifo.cbf").c_str(), 0600), 0); },
             {"-f", frame(1), "-o", "fifo.cbf"},
             1,
             "*** Error: Cannot write CBF file fifo.cbf: not a regular file\n",
             {},
             {}};
  single.kinds = {{"fifo.cbf", S_IFIFO}};
  r.push_back(single);
  // Another user's link in a sticky, world-writable directory is not followed, as
  // the kernel's protected_symlinks would refuse fopen to follow it.
  if (geteuid() == 0) {
    Row planted{"another user's symlink in a sticky directory",
                [](const TempDir& d) {
                  ASSERT_EQ(chmod(d.path().c_str(), 01777), 0);
                  writeOld(d / "victim");
                  ASSERT_EQ(chmod((d / "victim").c_str(), 0666), 0);
                  std::filesystem::create_symlink("victim", d / "out_2.cbf");
                  ASSERT_EQ(lchown((d / "out_2.cbf").c_str(), 12345, 12345), 0);
                },
                series,
                1,
                "*** Error: Cannot write CBF file out_2.cbf: Permission denied\n",
                {"out_1.cbf"},
                {"out_3.cbf"}};
    planted.run.asNobody = true;
    planted.untouched = {"victim"};
    planted.kinds = {{"out_2.cbf", S_IFLNK}};
    r.push_back(planted);
  }
  return r;
}

// A parent that leaked descriptors: frames on disk are converted however few are
// free, in the series and in the background step; with too few for a file the run
// fails with the reason, instead of counting the frames as missing.
std::vector<Row> fewDescriptorRows() {
  std::vector<Row> r;
  for (int free = 3; free <= 7; ++free) {
    for (const bool background : {false, true}) {
      std::vector<std::string> args = {"-c", "1:3", "-o", "out"};
      if (background) args.insert(args.end(), {"-b", "1"});
      Row row{std::to_string(free) + " descriptors free" + (background ? " with -b" : ""),
              nullptr,
              args,
              0,
              "",
              {"out_1.cbf", "out_2.cbf", "out_3.cbf"},
              {}};
      row.run.freeDescriptors = free;
      r.push_back(row);
    }
  }
#if !defined(__SANITIZE_ADDRESS__)
  // One descriptor free: enough to read a frame, not to write it beside its
  // temporary name. (UBSan tests memory through a pipe, two descriptors, before it
  // checks a virtual call: under the sanitizers such a run stops at a false report.)
  Row one{"one descriptor free",
          nullptr,
          {"-c", "1:3", "-o", "out"},
          1,
          "*** Error: Cannot write CBF file out_1.cbf: Too many open files\n",
          {},
          {"out_1.cbf"}};
  one.run.freeDescriptors = 1;
  r.push_back(one);
#endif
  return r;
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
               "*** Error: File ./frame_value_2.bin declares 65535 x 65535 pixels, more than "
               "the 2147483647 of one CBF image once widened\n",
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
                 writeSmallTiff(d / "bad.tif", COMPRESSION_ADOBE_DEFLATE);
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
  full.run.fileSizeLimit = 600 * 1024;
  r.push_back(full);
  for (Row& row : moreRows()) r.push_back(std::move(row));
  for (Row& row : specialOutputRows()) r.push_back(std::move(row));
  for (Row& row : fewDescriptorRows()) r.push_back(std::move(row));
  return r;
}

// CBFlib's own tool reads the file and writes a copy: the strictest reader there is
// (it refuses a data block name FabIO would accept).
void expectCif2cbfReads(const TempDir& dir, const std::string& name) {
  const ProgramRun run =
      runProgram("/usr/bin/cif2cbf", {"-i", dir / name, "-o", dir / ".copy.cbf"}, dir.path());
  EXPECT_EQ(run.status, 0) << name << "\n" << run.out << run.err;
  std::filesystem::remove(dir / ".copy.cbf");
}

}  // namespace

TEST(FaultMatrix, EveryFaultEndsCleanlyAndKeepsTheGoodFiles) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    for (int n = 1; n <= 3; ++n) writeRaw(dir / frame(n), row.values(n), kSize, kSize);
    if (row.prepare) row.prepare(dir);
    const ProgramRun run = runProgram(vexlarBinary(), row.args, dir.path(), row.run);
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    if (!row.errLine.empty()) {
      EXPECT_NE(run.err.find(row.errLine), std::string::npos) << run.err;
    }
    if (row.line.empty()) {
      EXPECT_EQ(run.out.find("*** Error"), std::string::npos) << run.out;
    } else {
      EXPECT_NE(run.out.find(row.line), std::string::npos) << run.out;
    }
    // A missing file fails its row; the rows after it still run.
    for (const std::string& name : row.present) {
      if (!fileExists(dir / name)) {
        ADD_FAILURE() << "missing " << name;
        continue;
      }
      expectCif2cbfReads(dir, name);
      const int n = std::stoi(name.substr(name.rfind('_') + 1));
      const CbfContents c = readCbf(dir / name);
      EXPECT_EQ(c.pixels, referenceExpansion(row.values(n), kSize, kSize, 3).pixels) << name;
    }
    for (const std::string& name : row.alsoPresent) {
      if (!fileExists(dir / name)) {
        ADD_FAILURE() << "missing " << name;
        continue;
      }
      readCbf(dir / name);
    }
    for (const std::string& name : row.untouched)
      EXPECT_EQ(readBytes(dir / name), kOldBytes) << name;
    for (const std::string& name : row.absent) EXPECT_FALSE(fileExists(dir / name)) << name;
    for (const auto& [name, kind] : row.kinds) {
      struct stat info {};
      EXPECT_EQ(lstat((dir / name).c_str(), &info), 0) << name;
      EXPECT_EQ(info.st_mode & S_IFMT, kind) << name;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("."))
          << "temporary file left: " << entry.path();
  }
}

// A device node at the output name is refused and stays a device: as root, a
// rename over /dev/null would have made it a regular file. The node is made in the
// test's own directory (the null device's numbers, so that nothing could be harmed).
TEST(FaultMatrix, ADeviceAtTheOutputNameIsRefusedAndKept) {
  TempDir dir;
  writeRaw(dir / frame(1), frameValues(1), kSize, kSize);
  if (mknod((dir / "device.cbf").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  std::filesystem::create_symlink("device.cbf", dir / "link.cbf");
  for (const std::string name : {"device.cbf", "link.cbf"}) {
    const ProgramRun run = runProgram(vexlarBinary(), {"-f", frame(1), "-o", name}, dir.path());
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_NE(run.out.find("*** Error: Cannot write CBF file " + name + ": not a regular file\n"),
              std::string::npos)
        << run.out;
    struct stat info {};
    ASSERT_EQ(stat((dir / name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << name;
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

namespace {

// Starts a 60-frame series from `dir` into `out`, with standard output to `log` and
// `ignored` set to SIG_IGN as a parent shell's trap '' would; returns its process.
pid_t startSeries(const TempDir& dir, const std::string& out, const std::string& log,
                  int ignored = 0, bool verbose = false) {
  std::vector<std::string> args = {vexlarBinary(), "-d", dir.path(), "-c",
                                   "1:60",         "-o", out + "/f"};
  if (verbose) args.push_back("-v");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
    if (ignored != 0) std::signal(ignored, SIG_IGN);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

int waitFor(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

void expectOnlyCompleteFiles(const std::string& out) {
  for (const std::string& name : listDir(out)) {
    ASSERT_FALSE(name.starts_with(".")) << "temporary file left: " << name;
    const CbfContents c = readCbf(out + "/" + name);
    EXPECT_EQ(c.pixels.size(), 516u * 516u) << name;
  }
}

}  // namespace

// Every catchable signal that ends a process, as a closing terminal (HUP), a broken
// pipe or a batch system's time limit (XCPU) sends it, removes the file being
// written; the run ends by that signal.
TEST(Interrupt, EveryEndingSignalRemovesTheTemporaryFile) {
  TempDir dir;
  makeSeries(dir.path(), 1, 60, 4);
  for (const int signal :
       {SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF}) {
    for (const int delayMs : {40, 110}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + " after " + std::to_string(delayMs) + " ms");
      const std::string out =
          dir / ("sig" + std::to_string(signal) + "_" + std::to_string(delayMs));
      std::filesystem::create_directory(out);
      const pid_t child = startSeries(dir, out, out + ".log");
      usleep(delayMs * 1000);
      kill(child, signal);
      const int status = waitFor(child);
      // A run that finished before the signal came is fine too.
      if (status != 0) {
        EXPECT_EQ(status, 128 + signal);
      }
      expectOnlyCompleteFiles(out);
    }
  }
}

// A signal the parent chose to ignore (nohup, trap '' INT) stays ignored.
TEST(Interrupt, InheritedIgnoredSignalsStayIgnored) {
  TempDir dir;
  makeSeries(dir.path(), 1, 60, 4);
  for (const int signal : {SIGINT, SIGHUP}) {
    const std::string out = dir / ("ignored" + std::to_string(signal));
    std::filesystem::create_directory(out);
    const pid_t child = startSeries(dir, out, out + ".log", signal);
    usleep(40 * 1000);
    kill(child, signal);
    EXPECT_EQ(waitFor(child), 0) << strsignal(signal);
    EXPECT_EQ(listDir(out).size(), 60u);
  }
}

// Standard output is written line by line: the log of a run killed outright ends at
// the end of a line.
TEST(Interrupt, AKilledRunsLogEndsWithAWholeLine) {
  TempDir dir;
  makeSeries(dir.path(), 1, 60, 4);
  for (const int delayMs : {30, 60, 90}) {
    const std::string out = dir / ("log" + std::to_string(delayMs));
    std::filesystem::create_directory(out);
    const pid_t child = startSeries(dir, out, out + ".log", 0, true);
    // Killed once it has begun to log (a sanitizer build starts slowly).
    const auto logging = [&] {
      std::error_code error;
      const auto size = std::filesystem::file_size(out + ".log", error);
      return !error && size > 0;
    };
    for (int wait = 0; wait < 500 && !logging(); ++wait) usleep(10 * 1000);
    usleep(delayMs * 1000);
    kill(child, SIGKILL);
    waitFor(child);
    const std::vector<unsigned char> log = readBytes(out + ".log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << delayMs << " ms";
  }
}
