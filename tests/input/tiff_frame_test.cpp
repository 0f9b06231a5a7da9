#include "input/tiff_frame.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include "errors/exceptions.h"
#include "support/temp_dir.h"

namespace {

struct TiffSpec {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bits = 16;
  uint16_t compression = COMPRESSION_NONE;
  const char* mode = "w";  // "wb" big-endian, "wl" little-endian
  uint32_t rowsPerStrip = 0;
  uint16_t samplesPerPixel = 1;
  bool tiled = false;
};

// Pixel (x, y) of the test images.
uint16_t sample(uint32_t x, uint32_t y, uint16_t bits) {
  const uint32_t v = x * 7 + y * 131 + (x * y) % 17;
  return static_cast<uint16_t>(bits == 8 ? v % 256 : v * 37 % 65536);
}

void writeTiff(const std::string& path, const TiffSpec& spec) {
  TIFF* tiff = TIFFOpen(path.c_str(), spec.mode);
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, spec.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, spec.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, spec.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, spec.samplesPerPixel);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
               spec.samplesPerPixel == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, spec.compression);
  const std::size_t bytesPerSample = spec.bits <= 8 ? 1 : spec.bits / 8;
  const std::size_t rowBytes =
      spec.bits == 1 ? (spec.width + 7) / 8 : spec.width * spec.samplesPerPixel * bytesPerSample;
  if (spec.tiled) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16u);
    std::vector<unsigned char> tile(TIFFTileSize(tiff), 0);
    for (uint32_t y = 0; y < spec.height; y += 16)
      for (uint32_t x = 0; x < spec.width; x += 16) TIFFWriteTile(tiff, tile.data(), x, y, 0, 0);
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
                 spec.rowsPerStrip ? spec.rowsPerStrip : TIFFDefaultStripSize(tiff, 0));
    std::vector<unsigned char> row(rowBytes);
    for (uint32_t y = 0; y < spec.height; ++y) {
      for (uint32_t x = 0; x < spec.width * spec.samplesPerPixel && spec.bits != 1; ++x) {
        const uint16_t v = sample(x, y, spec.bits);
        if (bytesPerSample == 1)
          row[x] = static_cast<unsigned char>(v);
        else if (bytesPerSample == 2)
          reinterpret_cast<uint16_t*>(row.data())[x] = v;
        else
          reinterpret_cast<uint32_t*>(row.data())[x] = v;
      }
      ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
    }
  }
  TIFFClose(tiff);
}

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
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

// A hand-made little-endian TIFF with only the given tags (each a SHORT value) and
// one strip of four zero bytes at offset 8.
std::vector<unsigned char> tiffWithTags(const std::vector<std::pair<uint16_t, uint16_t>>& tags) {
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
  std::sort(all.begin(), all.end());
  put16(static_cast<uint16_t>(all.size()));
  for (auto [tag, value] : all) {
    put16(tag);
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
      {{16, 4, 1},
       "Error: Only TIFF images with 8 and 16 bits per pixel supported. Exiting\n",
       "Missing not (8 or 16) bits in TIFF file"},
      {{16, 4, 32},
       "Error: Only TIFF images with 8 and 16 bits per pixel supported. Exiting\n",
       "Missing not (8 or 16) bits in TIFF file"},
      {{16, 4, 8, COMPRESSION_NONE, "w", 0, 3},
       "*** Error: Only TIFF images with one sample per pixel supported. Exiting\n",
       "More than one sample per pixel in TIFF file"},
      {{32, 32, 16, COMPRESSION_NONE, "w", 0, 1, true},
       "*** Error: Tiled TIFF images are not supported. Exiting\n",
       "Tiled TIFF file"},
      {{70000, 1, 8},
       "*** Error: TIFF images wider or taller than 65535 pixels are not supported. Exiting\n",
       "Image larger than 65535 pixels in TIFF file"},
  };
  for (const Case& c : cases) {
    writeTiff(dir / "bad.tif", c.spec);
    const Outcome o = readCapturing(dir / "bad.tif");
    EXPECT_FALSE(o.frame);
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

TEST(ReadTiffFrame, UndecodableDataIsAnErrorNotZeros) {
  TempDir dir;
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
  for (const std::string& path : {dir / "raw.bin", dir / "absent.tif"}) {
    const Outcome o = readCapturing(path);
    EXPECT_TRUE(o.missing);
    EXPECT_EQ(o.out, "*** Error: Could not open \"" + path + "\". Exiting.\n");
  }
}
