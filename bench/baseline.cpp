// SPDX-License-Identifier: BSD-3-Clause
// The floor for any converter that writes through CBFlib: reads the same raw
// read-out files, widens the long pixels in the most direct loop, and writes each
// frame with exactly the calls and flags vexlar uses, with no tuning of any kind.
//
// usage: vexlar-baseline DIR FIRST LAST OUTPUT   (writes OUTPUT_<n>.cbf like vexlar)

#include <cbf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cbf/cbf_writer.h"

namespace {

bool isLong(int i) {
  return i % 512 == 255 || i % 512 == 256;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::cerr << "usage: vexlar-baseline DIR FIRST LAST OUTPUT\n";
    return 2;
  }
  const std::string dir = argv[1];
  const int first = std::atoi(argv[2]);
  const int last = std::atoi(argv[3]);
  const std::string output = argv[4];
  const int digits = static_cast<int>(std::log10(static_cast<double>(last)) + 1.0);

  for (int n = first; n <= last; ++n) {
    // The whole file in one read, as a plain program would do it.
    std::ifstream in(dir + "/frame_value_" + std::to_string(n) + ".bin", std::ios::binary);
    if (!in) continue;
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    if (bytes.size() < 15) continue;
    const int h = bytes[9] * 256 + bytes[10];
    const int w = bytes[13] * 256 + bytes[14];
    std::vector<uint16_t> raw((bytes.size() - 15) / 2);
    for (std::size_t k = 0; k < raw.size(); ++k)
      raw[k] = static_cast<uint16_t>(bytes[15 + 2 * k] * 256 + bytes[16 + 2 * k]);

    const int W = w + 4 * (w / 512);
    const int H = h + 4 * (h / 512);
    std::vector<int32_t> image(static_cast<std::size_t>(W) * H, 0);
    std::size_t i = 0;
    for (int j = 0; j < h; ++j) {
      for (int rep = 0; rep < (isLong(j) ? 3 : 1); ++rep) {
        for (int l = 0; l < w; ++l) {
          const int32_t v = raw[static_cast<std::size_t>(j) * w + l];
          if (isLong(l)) {
            image[i++] = v;
            image[i++] = v;
            image[i++] = v;
          } else {
            image[i++] = isLong(j) ? (v * 3) / 3 : v * 3;
          }
        }
      }
    }

    std::ostringstream name;
    name << output << "_" << std::setw(digits) << std::setfill('0') << n << ".cbf";
    const std::string fileName = name.str();
    std::vector<int32_t> array(image.begin(), image.end());
    FILE* out = std::fopen(fileName.c_str(), "w");
    cbf_handle handle;
    cbf_make_handle(&handle);
    cbf_new_datablock(handle, fileName.c_str());
    cbf_new_category(handle, "array_data");
    cbf_new_column(handle, "header_convention");
    cbf_set_value(handle, "PILATUS_1.2");
    cbf_new_column(handle, "header_contents");
    cbf_set_value(handle, kCbfHeaderContents);
    cbf_new_category(handle, "array_data");
    cbf_new_column(handle, "data");
    cbf_set_integerarray_wdims(handle, CBF_BYTE_OFFSET, 1, array.data(), 4, 1, array.size(),
                               "little_endian", W, H, 0, 1);
    cbf_write_file(handle, out, 1, CBF, MSG_DIGEST | MIME_HEADERS | PAD_4K, 0);
    cbf_free_handle(handle);
  }
  return 0;
}
