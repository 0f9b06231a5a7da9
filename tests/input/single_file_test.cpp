// SPDX-License-Identifier: BSD-3-Clause
// -f: one TIFF or raw file into one CBF file, through the real program.

#include <gtest/gtest.h>
#include <tiffio.h>

#include "cbf/cbf_writer.h"
#include "sample_series.h"
#include "support/cbf_read.h"
#include "support/reference.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

// Runs the program with -f on generated TIFF and raw inputs in a temporary directory and checks
// its exit status, printed lines and the CBF it leaves. Each successful case keeps the values it
// wrote and hands them to expectGeometry, which compares the file read back with
// referenceExpansion of those same values. The exit status is asserted first, since after a failed
// run there may be no CBF to read.
void writeTiff16(const std::string& path, const std::vector<uint16_t>& values, uint32_t w,
                 uint32_t h, uint16_t bits) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // Strips of 16 rows make the reader cross strip borders: 512 rows fill 32 strips, 100 rows leave
  // 4 for the seventh.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16u);
  std::vector<unsigned char> row8(w);
  for (uint32_t y = 0; y < h; ++y) {
    const uint16_t* row = values.data() + std::size_t{y} * w;
    if (bits == 8) {
      for (uint32_t x = 0; x < w; ++x) row8[x] = static_cast<unsigned char>(row[x]);
      TIFFWriteScanline(tiff, row8.data(), y, 0);
    } else {
      // libtiff takes a non-const buffer, hence the cast; mode "w" writes in the host's byte
      // order, so no bytes are swapped in the caller's values.
      TIFFWriteScanline(tiff, const_cast<uint16_t*>(row), y, 0);
    }
  }
  TIFFClose(tiff);
}

void expectGeometry(const std::string& cbf, const std::vector<uint16_t>& values, int32_t w,
                    int32_t h, int32_t s) {
  const CbfContents c = readCbf(cbf);
  const ReferenceImage expected = referenceExpansion(values, w, h, s);
  EXPECT_EQ(c.fastest, static_cast<std::size_t>(expected.width));
  EXPECT_EQ(c.second, static_cast<std::size_t>(expected.height));
  expectFixedHeader(c, cbf);
  EXPECT_EQ(c.pixels, expected.pixels);
}

}  // namespace

TEST(SingleFile, SixteenBitTiffBecomesAWidenedCbf) {
  TempDir dir;
  const std::vector<uint16_t> values = sampleFrame({}, 3);
  writeTiff16(dir / "frame.tif", values, 512, 512, 16);
  const ProgramRun run = runVexlar({"-f", "frame.tif", "-o", "frame.cbf"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "# Opening TIFF image \"frame.tif\" 512 x 512, 16 bits per pixel\n");
  // No -X was given, so 3 is the default divisor.
  expectGeometry(dir / "frame.cbf", values, 512, 512, 3);
}

TEST(SingleFile, EightBitTiffIsScaledByTheDivisor) {
  TempDir dir;
  std::vector<uint16_t> values(100 * 100);
  // Values stay below 251 and so fit in 8 bits, and their period does not match the row length:
  // row 1 starts at 100, row 3 at 300 - 251 = 49.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(i % 251);
  writeTiff16(dir / "small.tif", values, 100, 100, 8);
  for (const int s : {3, 1, 7}) {
    const ProgramRun run =
        runVexlar({"-f", "small.tif", "-o", "small", "-X", std::to_string(s)}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    expectGeometry(dir / "small", values, 100, 100, s);
  }
}

TEST(SingleFile, RawFileFallsBackAfterTheTiffAttempt) {
  TempDir dir;
  const std::vector<uint16_t> values = sampleFrame({}, 8);
  writeRaw(dir / "frame.bin", values, 512, 512);
  const ProgramRun run =
      runVexlar({"-f", "frame.bin", "-o", "out.cbf", "-v", "-X", "2"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The failed TIFF attempt still prints its line although the run succeeds; the raw reader's line
  // follows because of -v.
  EXPECT_TRUE(
      run.out.starts_with("*** Error: Could not open \"frame.bin\". Exiting.\n"
                          "Maximum value: "))
      << run.out;
  EXPECT_FALSE(run.err.empty());  // libtiff's own line
  expectGeometry(dir / "out.cbf", values, 512, 512, 2);
}

TEST(SingleFile, RejectedInputWritesNothing) {
  TempDir dir;
  // The header declares 2 x 2 = 4 values but only 3 follow.
  writeBytes(dir / "short.bin", rawFileBytes({1, 2, 3}, 2, 2));
  writeTiff16(dir / "deep.tif", {}, 0, 0, 16);
  {
    TIFF* tiff = TIFFOpen((dir / "deep.tif").c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 4u);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1u);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    uint32_t row[4] = {};
    TIFFWriteScanline(tiff, row, 0, 0);
    TIFFClose(tiff);
  }
  // One output name serves all three inputs because none may leave a file behind.
  for (const char* input : {"short.bin", "deep.tif", "absent"}) {
    const ProgramRun run = runVexlar({"-f", input, "-o", "out.cbf"}, dir.path());
    EXPECT_EQ(run.status, 1) << input;
    EXPECT_FALSE(fileExists(dir / "out.cbf")) << input;
  }
}
