// SPDX-License-Identifier: BSD-3-Clause
#include "input/tiff_frame.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include "errors/exceptions.h"
#include "support/temp_dir.h"

namespace {

// Generates small TIFF files and checks what readTiffFrame makes of them, both its result and the
// exact lines it prints. Most files go through libtiff, where writeTiff writes the pages a
// TiffSpec describes; tiffWithTags builds the others byte by byte, so that tags can be left out or
// declare sizes the data does not back. Pixels come from the formula in sample, which the writer
// and the check share, so no expected image is stored. readCapturing turns a read that returns or
// throws into one Outcome to compare.
struct TiffSpec {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bits = 16;
  uint16_t compression = COMPRESSION_NONE;
  const char* mode = "w";  // "wb" big-endian, "wl" little-endian
  uint32_t rowsPerStrip = 0;
  uint16_t samplesPerPixel = 1;
  bool tiled = false;
  uint16_t sampleFormat = 0;      // 0: tag not written
  // 0 cannot mean "default" here as it does for sampleFormat: it is itself a Photometric value,
  // MinIsWhite, which a rejected case needs.
  uint16_t photometric = 0xFFFF;  // 0xFFFF: MinIsBlack, or RGB for several samples
  uint16_t pages = 1;
};

// Pixel (x, y) of the test images.
uint16_t sample(uint32_t x, uint32_t y, uint16_t bits) {
  // The product term keeps rows from being shifted copies of each other. Pixel (3, 2) gives 21 +
  // 262 + 6 = 289, stored as 289 - 256 = 33 in 8 bits or 289 * 37 = 10693 in 16, where both bytes
  // vary and a wrong byte order shows.
  const uint32_t v = x * 7 + y * 131 + (x * y) % 17;
  return static_cast<uint16_t>(bits == 8 ? v % 256 : v * 37 % 65536);
}

void writePage(TIFF* tiff, const TiffSpec& spec);

void writeTiff(const std::string& path, const TiffSpec& spec) {
  TIFF* tiff = TIFFOpen(path.c_str(), spec.mode);
  ASSERT_NE(tiff, nullptr);
  for (uint16_t page = 0; page < spec.pages; ++page) {
    writePage(tiff, spec);
    // Ends this page and starts the next; TIFFClose writes the last one, so three pages take two
    // calls and a single page none.
    if (page + 1 < spec.pages) TIFFWriteDirectory(tiff);
  }
  TIFFClose(tiff);
}

void writePage(TIFF* tiff, const TiffSpec& spec) {
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, spec.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, spec.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, spec.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, spec.samplesPerPixel);
  const uint16_t photometric = spec.photometric != 0xFFFF  ? spec.photometric
                               : spec.samplesPerPixel == 1 ? PHOTOMETRIC_MINISBLACK
                                                           : PHOTOMETRIC_RGB;
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
  if (photometric == PHOTOMETRIC_PALETTE) {
    // A palette image needs 2^bits entries per colour, 256 for 8 bits. One array serves all three
    // colours and may go at the end of this block because libtiff copies it.
    std::vector<uint16_t> colours(std::size_t{1} << spec.bits, 0);
    TIFFSetField(tiff, TIFFTAG_COLORMAP, colours.data(), colours.data(), colours.data());
  }
  if (spec.sampleFormat != 0) TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, spec.sampleFormat);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, spec.compression);
  // Depths below 8 count as one byte, where bits / 8 would give 0. Rows of 1-bit pixels are packed
  // instead: 16 pixels take (16 + 7) / 8 = 2 bytes.
  const std::size_t bytesPerSample = spec.bits <= 8 ? 1 : spec.bits / 8;
  const std::size_t rowBytes =
      spec.bits == 1 ? (spec.width + 7) / 8 : spec.width * spec.samplesPerPixel * bytesPerSample;
  if (spec.tiled) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16u);
    // The tile size follows from the tags set above, so it is asked for only now: 16 x 16 pixels
    // of 16 bits take 512 bytes. Zeros will do, since the tiled case is refused whatever its
    // pixels are.
    std::vector<unsigned char> tile(TIFFTileSize(tiff), 0);
    for (uint32_t y = 0; y < spec.height; y += 16)
      for (uint32_t x = 0; x < spec.width; x += 16) TIFFWriteTile(tiff, tile.data(), x, y, 0, 0);
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
                 spec.rowsPerStrip ? spec.rowsPerStrip : TIFFDefaultStripSize(tiff, 0));
    std::vector<unsigned char> row(rowBytes);
    for (uint32_t y = 0; y < spec.height; ++y) {
      // x counts samples, not pixels: 16 pixels of 3 samples make 48. Rows of 1-bit images skip
      // the loop and stay zero.
      for (uint32_t x = 0; x < spec.width * spec.samplesPerPixel && spec.bits != 1; ++x) {
        const uint16_t v = sample(x, y, spec.bits);
        if (bytesPerSample == 1)
          row[x] = static_cast<unsigned char>(v);
        else if (bytesPerSample == 2)
          reinterpret_cast<uint16_t*>(row.data())[x] = v;
        else
          reinterpret_cast<uint32_t*>(row.data())[x] = v;
      }
      // Samples are handed over in host order; for a file of the other order libtiff swaps them in
      // place, which does no harm because the row is refilled for each y.
      ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
    }
  }
}

// The frame stays empty when the read threw; then either formatMessage holds the text of an
// ImageFormat or missing is set for a FileMissing.
struct Outcome {
  std::optional<RawFrame> frame;
  std::string out;
  std::string formatMessage;
  bool missing = false;
};

Outcome readCapturing(const std::string& path) {
  Outcome o;
  testing::internal::CaptureStdout();
  try {
    o.frame = readTiffFrame(path);
  } catch (const myExcepts::ImageFormat& e) {
    o.formatMessage = e.message;
  } catch (const myExcepts::FileMissing&) {
    o.missing = true;
  }
  // Fetched after the handlers, so that lines printed before a throw are kept too.
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

// A hand-made little-endian TIFF with only the given tags (each a SHORT value) and
// one strip of four zero bytes at offset 8.
std::vector<unsigned char> tiffWithTags(const std::vector<std::pair<uint16_t, uint16_t>>& tags) {
  // Bytes 4 to 7 point to the tag directory at offset 12, which is where the first put16 below
  // lands.
  std::vector<unsigned char> b = {'I', 'I', 42, 0, 12, 0, 0, 0, 0, 0, 0, 0};
  const auto put16 = [&](uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
  };
  const auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
  };
  std::vector<std::pair<uint16_t, uint16_t>> all = tags;
  all.push_back({273, 8});  // StripOffsets
  all.push_back({279, 4});  // StripByteCounts
  // TIFF wants its tags in ascending order, and the strip tags belong among the caller's: 273
  // comes before 278.
  std::sort(all.begin(), all.end());
  put16(static_cast<uint16_t>(all.size()));
  for (auto [tag, value] : all) {
    put16(tag);
    // Type 3 is SHORT, followed by a count of one. The value fills the first half of its 4-byte
    // field and a zero the rest, which makes 12 bytes per entry.
    put16(3);
    put32(1);
    put16(value);
    put16(0);
  }
  put32(0);
  return b;
}

}  // namespace

TEST(ReadTiffFrame, ReadsEveryStorageLayoutToTheSameValues) {
  TempDir dir;
  // The last number is the rows per strip: 7 splits 30 rows into five strips with 2 rows in the
  // last, 1 gives thirty strips, 30 a single one, and 0 leaves the choice to libtiff.
  const TiffSpec layouts[] = {
      {40, 30, 8, COMPRESSION_NONE, "wl", 0},      {40, 30, 8, COMPRESSION_LZW, "wb", 7},
      {40, 30, 16, COMPRESSION_NONE, "wl", 0},     {40, 30, 16, COMPRESSION_NONE, "wb", 4},
      {40, 30, 16, COMPRESSION_LZW, "wl", 5},      {40, 30, 16, COMPRESSION_ADOBE_DEFLATE, "wb", 3},
      {40, 30, 16, COMPRESSION_PACKBITS, "wl", 1}, {40, 30, 8, COMPRESSION_PACKBITS, "wb", 30},
  };
  for (const TiffSpec& spec : layouts) {
    const std::string path = dir / "image.tif";
    writeTiff(path, spec);
    const Outcome o = readCapturing(path);
    ASSERT_TRUE(o.frame) << o.out;
    EXPECT_EQ(o.out, "# Opening TIFF image \"" + path + "\" 40 x 30, " + std::to_string(spec.bits) +
                         " bits per pixel\n");
    EXPECT_EQ(o.frame->width, 40);
    EXPECT_EQ(o.frame->height, 30);
    ASSERT_EQ(o.frame->values.size(), 1200u);
    for (uint32_t y = 0; y < 30; ++y)
      for (uint32_t x = 0; x < 40; ++x)
        ASSERT_EQ(o.frame->values[y * 40 + x], sample(x, y, spec.bits))
            << "compression " << spec.compression << " mode " << spec.mode << " at " << x << ","
            << y;
  }
}

TEST(ReadTiffFrame, RejectsWhatItCannotRepresent) {
  TempDir dir;
  struct Case {
    TiffSpec spec;
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {{.width = 16, .height = 4, .bits = 1},
       "Error: Only TIFF images with 8 and 16 bits per pixel supported. Exiting\n",
       "Missing not (8 or 16) bits in TIFF file"},
      {{.width = 16, .height = 4, .bits = 32},
       "Error: Only TIFF images with 8 and 16 bits per pixel supported. Exiting\n",
       "Missing not (8 or 16) bits in TIFF file"},
      {{.width = 16, .height = 4, .bits = 8, .samplesPerPixel = 3},
       "*** Error: Only TIFF images with one sample per pixel supported. Exiting\n",
       "More than one sample per pixel in TIFF file"},
      {{.width = 32, .height = 32, .tiled = true},
       "*** Error: Tiled TIFF images are not supported. Exiting\n",
       "Tiled TIFF file"},
      {{.width = 70000, .height = 1, .bits = 8},
       "*** Error: TIFF images wider or taller than 65535 pixels are not supported. Exiting\n",
       "Image larger than 65535 pixels in TIFF file"},
      // Samples that are not counts: signed, floating point (16-bit half floats too).
      {{.width = 16, .height = 4, .sampleFormat = SAMPLEFORMAT_INT},
       "*** Error: Only TIFF images of unsigned integer samples supported, not SampleFormat 2. "
       "Exiting\n",
       "Signed or floating-point samples in TIFF file"},
      {{.width = 16, .height = 4, .sampleFormat = SAMPLEFORMAT_IEEEFP},
       "*** Error: Only TIFF images of unsigned integer samples supported, not SampleFormat 3. "
       "Exiting\n",
       "Signed or floating-point samples in TIFF file"},
      // Grey with 0 as white, and palette indices.
      {{.width = 16, .height = 4, .photometric = PHOTOMETRIC_MINISWHITE},
       "*** Error: Only grey-scale TIFF images with 0 as black supported, not Photometric 0. "
       "Exiting\n",
       "Not a grey-scale image with 0 as black in TIFF file"},
      {{.width = 16, .height = 4, .bits = 8, .photometric = PHOTOMETRIC_PALETTE},
       "*** Error: Only grey-scale TIFF images with 0 as black supported, not Photometric 3. "
       "Exiting\n",
       "Not a grey-scale image with 0 as black in TIFF file"},
      {{.width = 16, .height = 4, .pages = 3},
       "*** Error: TIFF file holds 3 pages; only single images supported. Exiting\n",
       "Several pages in TIFF file"},
  };
  for (const Case& c : cases) {
    writeTiff(dir / "bad.tif", c.spec);
    const Outcome o = readCapturing(dir / "bad.tif");
    EXPECT_FALSE(o.frame);
    // The whole output is compared, so a refused file must not print the "# Opening TIFF image"
    // line first.
    EXPECT_EQ(o.out, c.line);
    EXPECT_EQ(o.formatMessage, c.message);
  }
}

TEST(ReadTiffFrame, RejectsMissingTags) {
  TempDir dir;
  struct Case {
    std::vector<std::pair<uint16_t, uint16_t>> tags;
    std::string line;
    std::string message;
  };
  // Each case leaves out one of width (256), height (257) and bits per sample (258).
  const Case cases[] = {
      {{{257, 2}, {258, 8}},
       "File Format Error: 'width' not declared in file header. Exiting\n",
       "Missing width in TIFF file"},
      {{{256, 2}, {258, 8}},
       "File Format Error: 'height' not declared in file header. Exiting\n",
       "Missing height in TIFF file"},
      {{{256, 2}, {257, 2}},
       "File Format Error: 'bitsPerPixel' not declared in file header. Exiting\n",
       "Missing pixel depth in TIFF file"},
  };
  for (const Case& c : cases) {
    writeBytes(dir / "t.tif", tiffWithTags(c.tags));
    const Outcome o = readCapturing(dir / "t.tif");
    EXPECT_FALSE(o.frame);
    // libtiff itself may refuse such a file; then it is not a TIFF file to us.
    if (o.missing) continue;
    EXPECT_EQ(o.out, c.line);
    EXPECT_EQ(o.formatMessage, c.message);
  }
}

// A bomb: a few bytes that declare a deflated 65535 x 65535 image are refused
// before any row is decoded.
TEST(ReadTiffFrame, RefusesImagesTooLargeToWidenBeforeDecoding) {
  // Neither side exceeds the limit of 65535, so it is the area that must be refused: each side
  // widens to 66047, about 4.36 G pixels against the 2147483647 allowed. The strip's four zero
  // bytes are no deflate stream, so decoding first would end in a row error instead of this
  // message.
  TempDir dir;
  writeBytes(dir / "bomb.tif", tiffWithTags({{256, 65535},
                                             {257, 65535},
                                             {258, 16},
                                             {259, COMPRESSION_ADOBE_DEFLATE},
                                             {262, PHOTOMETRIC_MINISBLACK},
                                             {278, 65535}}));
  const Outcome o = readCapturing(dir / "bomb.tif");
  EXPECT_FALSE(o.frame);
  EXPECT_EQ(o.out,
            "*** Error: TIFF image 65535 x 65535 is larger than one CBF image once widened. "
            "Exiting\n");
  EXPECT_EQ(o.formatMessage, "Image too large in TIFF file");
}

TEST(ReadTiffFrame, UndecodableDataIsAnErrorNotZeros) {
  TempDir dir;
  // With 64 rows per strip the image is one strip, so damage at its start already shows in row 0.
  writeTiff(dir / "t.tif", {64, 64, 16, COMPRESSION_ADOBE_DEFLATE, "wl", 64});
  std::vector<unsigned char> bytes = readBytes(dir / "t.tif");
  // libtiff puts the strip right after the 8-byte file header: spoil its stream.
  for (std::size_t i = 8; i < 40; ++i) bytes[i] = 0xFF;
  writeBytes(dir / "t.tif", bytes);
  const Outcome o = readCapturing(dir / "t.tif");
  EXPECT_FALSE(o.frame);
  EXPECT_EQ(o.formatMessage, dir / "t.tif");
  EXPECT_NE(o.out.find("*** Error: Cannot read row 0 of TIFF image"), std::string::npos) << o.out;
}

TEST(ReadTiffFrame, NonTiffFilesCannotBeOpened) {
  TempDir dir;
  writeRaw(dir / "raw.bin", std::vector<uint16_t>(4, 1), 2, 2);
  // An existing file that is no TIFF and an absent one give the same result, so a caller cannot
  // tell them apart by it.
  for (const std::string& path : {dir / "raw.bin", dir / "absent.tif"}) {
    const Outcome o = readCapturing(path);
    EXPECT_TRUE(o.missing);
    EXPECT_EQ(o.out, "*** Error: Could not open \"" + path + "\". Exiting.\n");
  }
}
