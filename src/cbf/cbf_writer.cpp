// SPDX-License-Identifier: BSD-3-Clause
#include "cbf/cbf_writer.h"

#include <cbf.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "output/pending_file.h"

const char* const kCbfHeaderContents =
    "# Detector: TIMEPIX, S/N 24-0109-F\n"
    "# Pixel_size 55e-6 m x 55e-6 m\n"
    "# Silicon sensor, thickness 0.000030 m\n"
    "# Exposure_time 0.0010000 s\n"
    "# Exposure_period 0.1000000 s\n"
    "# Tau = 9.0e-2 s\n"
    "# Count_cutoff 11000 counts\n"
    "# Threshold_setting: 60 keV\n"
    "# Gain_setting: low gain (vrf = -0.300)\n"
    "# N_excluded_pixels = 3072\n"
    "# Excluded_pixels: badpix_mask.tif\n"
    "# Flat_field: no_flat_fied_correction.tif\n"
    "# Trim_file: no_trim_file.bin\n"
    "# Image_path: /ramdisk/u40731/20141204/Fc-DCF/01/\n"
    "# Wavelength 0.02508 A\n"
    "# Detector_distance 0.30000 m\n"
    "# Detector_Voffset 0.00000 m\n"
    "# Beam_xy (256.00, 256.00) pixels\n";

namespace {

struct CbfHandleFree {
  void operator()(cbf_handle_struct* handle) const { cbf_free_handle(handle); }
};
using CbfHandlePtr = std::unique_ptr<cbf_handle_struct, CbfHandleFree>;

// Unless told to keep compressed binary sections in memory, CBFlib creates
// folders under $HOME/.cbf on first use (under / when HOME is empty) and tries a
// temporary file there for every frame. CBF_DEFER_TMP is CBFlib's own switch.
void keepCbfDataInMemory() {
  static const bool done = (::setenv("CBF_DEFER_TMP", "yes", 1), true);
  (void)done;
}

class CbfCalls {
 public:
  explicit CbfCalls(const PendingFile& file) : file_(file) {}
  void operator()(int result) const {
    if (result == 0) return;
    const int error = errno;
    std::string reason = "CBFlib error " + std::to_string(result);
    if ((result & CBF_FILEWRITE) != 0 && error != 0)
      reason += " (" + std::string(std::strerror(error)) + ")";
    file_.fail(reason);
  }

 private:
  const PendingFile& file_;
};

}  // namespace

std::string cifBlockName(const std::string& fileName) {
  constexpr std::size_t kLongest = 75;
  const auto unfit = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  };
  if (!fileName.empty() && fileName.size() <= kLongest &&
      std::none_of(fileName.begin(), fileName.end(), unfit))
    return fileName;
  const std::size_t slash = fileName.rfind('/');
  std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  std::replace_if(base.begin(), base.end(), unfit, '_');
  if (base.size() > kLongest) base.erase(0, base.size() - kLongest);
  return base;
}

namespace {

// Bytes beyond the first that the code of one delta takes: 2 more beyond +-127,
// another 4 beyond +-32767 (the deltas wrap around as CBFlib's int arithmetic does).
uint32_t extraBytes(uint32_t delta) {
  return (delta + 127u > 254u ? 2u : 0u) + (delta + 32767u > 65534u ? 4u : 0u);
}

// The length of CBFlib's byte-offset stream for these values. Every frame pays for
// this pass, so it is written for the compiler to vectorise: independent deltas and a
// 32-bit sum per block of 2^24 values (at most 6 x 2^24 bytes, which fits). Where
// the processor has AVX2 a version for it is chosen when the program starts.
__attribute__((target_clones("avx2", "default"))) std::size_t streamBytes(const int32_t* pixels,
                                                                          std::size_t count) {
  const auto* values = reinterpret_cast<const uint32_t*>(pixels);
  std::size_t total = count + extraBytes(values[0]);
  constexpr std::size_t kBlock = std::size_t{1} << 24;
  for (std::size_t start = 1; start < count; start += kBlock) {
    const std::size_t end = std::min(count, start + kBlock);
    uint32_t extra = 0;
    for (std::size_t i = start; i < end; ++i) extra += extraBytes(values[i] - values[i - 1]);
    total += extra;
  }
  return total;
}

}  // namespace

bool overrunsByteOffsetBuffer(const int32_t* pixels, std::size_t count) {
  // The code of value i: 1, 3 or 7 bytes.
  const auto* values = reinterpret_cast<const uint32_t*>(pixels);
  const auto width = [values](std::size_t i) -> std::size_t {
    return 1 + extraBytes(values[i] - (i == 0 ? 0u : values[i - 1]));
  };
  // CBFlib's buffer: at least its initial 4096 bytes, grown to exactly 4 bytes per
  // element. A stream that fits with 7 bytes to spare can never overrun it.
  std::size_t size = std::max<std::size_t>(4096, 4 * count);
  if (count == 0 || streamBytes(pixels, count) + 7 <= size) return false;

  // Otherwise follow cbf_compress_byte_offset (CBFlib 0.9.7, 4-byte elements) step by
  // step. Its first loop writes the elements with 7 * i < 4 * count without looking
  // at the room left.
  std::size_t used = 0;
  std::size_t i = 0;
  for (; 7 * i < 4 * count; ++i) {
    used += width(i);
    if (used > size) return true;
  }
  // Then it grows the buffer to 1024 + 7/4 of the input if less than 4 bytes per
  // remaining element are left; in its second loop only a 7-byte code checks for
  // that room, and grows the buffer to 1024 + 8 bytes per element if it lacks it.
  if (4 * (count - i) > size - used) size = std::max(size, 1024 + (4 * count * 7) / 4);
  for (; i < count; ++i) {
    const std::size_t w = width(i);
    if (w == 7 && 4 * (count - i) > size - used) size = std::max(size, 1024 + 8 * count);
    used += w;
    if (used > size) return true;
  }
  return false;
}

void writeCbf(const std::string& fileName, const Image<int32_t>& image) {
  keepCbfDataInMemory();
  const int32_t count = image.width * image.height;
  // CBFlib 0.9.7 writes past the end of its buffer when nearly every value of an
  // image differs from the one before by more than 32767; such an image is refused
  // before anything is written.
  if (overrunsByteOffsetBuffer(image.pixels.data(), static_cast<std::size_t>(count)))
    reportWriteFailure(fileName,
                       "its values change too steeply for CBFlib's byte-offset compressor");
  PendingFile file(fileName);
  const CbfCalls check(file);

  cbf_handle raw = nullptr;
  check(cbf_make_handle(&raw));
  CbfHandlePtr handle(raw);
  check(cbf_new_datablock(raw, cifBlockName(fileName).c_str()));
  check(cbf_new_category(raw, "array_data"));
  check(cbf_new_column(raw, "header_convention"));
  check(cbf_set_value(raw, "PILATUS_1.2"));
  check(cbf_new_column(raw, "header_contents"));
  check(cbf_set_value(raw, kCbfHeaderContents));
  check(cbf_new_category(raw, "array_data"));
  check(cbf_new_column(raw, "data"));

  // CBFlib only reads the array (it compresses a copy), though its signature is not
  // const; handing it the pixels saves copying a megabyte per frame.
  void* pixels = const_cast<int32_t*>(image.pixels.data());
  check(cbf_set_integerarray_wdims(
      raw, CBF_BYTE_OFFSET, 1, pixels, sizeof(int32_t), 1, static_cast<size_t>(count),
      "little_endian", static_cast<size_t>(image.width), static_cast<size_t>(image.height), 0, 1));
  // Readable: CBFlib takes the stream over and closes it when the handle goes.
  errno = 0;
  check(cbf_write_file(raw, file.takeStream(), 1, CBF, MSG_DIGEST | MIME_HEADERS | PAD_4K, 0));
  // Freeing the handle closes the stream; only a closed, complete file is renamed.
  errno = 0;
  check(cbf_free_handle(handle.release()));
  file.commit();
}
