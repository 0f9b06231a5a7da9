#include "cbf/cbf_writer.h"

#include <cbf.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cbf/pending_file.h"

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

void writeCbf(const std::string& fileName, const Image<int32_t>& image) {
  keepCbfDataInMemory();
  PendingFile file(fileName);
  const CbfCalls check(file);

  cbf_handle raw = nullptr;
  check(cbf_make_handle(&raw));
  const CbfHandlePtr handle(raw);
  check(cbf_new_datablock(raw, fileName.c_str()));
  check(cbf_new_category(raw, "array_data"));
  check(cbf_new_column(raw, "header_convention"));
  check(cbf_set_value(raw, "PILATUS_1.2"));
  check(cbf_new_column(raw, "header_contents"));
  check(cbf_set_value(raw, kCbfHeaderContents));
  check(cbf_new_category(raw, "array_data"));
  check(cbf_new_column(raw, "data"));

  // CBFlib only reads the array (it compresses a copy), though its signature is not
  // const; handing it the pixels saves copying a megabyte per frame.
  const int32_t count = image.width * image.height;
  void* pixels = const_cast<int32_t*>(image.pixels.data());
  check(cbf_set_integerarray_wdims(
      raw, CBF_BYTE_OFFSET, 1, pixels, sizeof(int32_t), 1, static_cast<size_t>(count),
      "little_endian", static_cast<size_t>(image.width), static_cast<size_t>(image.height), 0, 1));
  // Readable: CBFlib takes the stream over and closes it when the handle goes.
  errno = 0;
  check(cbf_write_file(raw, file.takeStream(), 1, CBF, MSG_DIGEST | MIME_HEADERS | PAD_4K, 0));
  file.commit();
}
