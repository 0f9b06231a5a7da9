// SPDX-License-Identifier: BSD-3-Clause
#include "support/cbf_read.h"

#include <cbf.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "cbf/cbf_writer.h"
#include "support/temp_dir.h"

// Reads a CBF file back through CBFlib and checks its fixed header both as parsed and as raw
// bytes. CBFlib keeps a current position in the handle, so readCbf must go from data block to
// category to column before it asks for a value. The flag `ok` links these steps: after a failure
// the later ones are skipped, the handle is still freed and the fields filled so far are returned.
CbfContents readCbf(const std::string& path) {
  CbfContents contents;
  cbf_handle handle = nullptr;
  if (cbf_make_handle(&handle) != 0) {
    ADD_FAILURE() << "cbf_make_handle";
    return contents;
  }
  // CBFlib owns the stream from here and closes it with the handle.
  FILE* in = std::fopen(path.c_str(), "rb");
  // Records a failure under the name of the step and returns whether it succeeded, so that an &&
  // chain stops there.
  const auto call = [&](int result, const char* what) {
    if (result != 0) ADD_FAILURE() << what << " failed with " << result << " on " << path;
    return result == 0;
  };
  const char* text = nullptr;
  bool ok = in != nullptr && call(cbf_read_file(handle, in, MSG_DIGEST), "cbf_read_file") &&
            call(cbf_rewind_datablock(handle), "cbf_rewind_datablock") &&
            call(cbf_datablock_name(handle, &text), "cbf_datablock_name");
  // The text belongs to the handle, so it is copied before the handle is freed.
  if (ok) contents.blockName = text;
  ok = ok && call(cbf_find_category(handle, "array_data"), "find array_data") &&
       call(cbf_find_column(handle, "header_convention"), "find header_convention") &&
       call(cbf_get_value(handle, &text), "get header_convention");
  if (ok) contents.headerConvention = text;
  ok = ok && call(cbf_find_column(handle, "header_contents"), "find header_contents") &&
       call(cbf_get_value(handle, &text), "get header_contents");
  if (ok) contents.headerContents = text;
  int realarray = 0;
  const char* byteOrder = nullptr;
  std::size_t padding = 0;
  ok = ok && call(cbf_find_column(handle, "data"), "find data") &&
       call(cbf_get_integerarrayparameters_wdims(
                handle, &contents.compression, &contents.binaryId, &contents.elementSize,
                &contents.elementSigned, &realarray, &contents.elements, nullptr, nullptr,
                &byteOrder, &contents.fastest, &contents.second, &contents.third, &padding),
            "get array parameters");
  if (ok) {
    contents.byteOrder = byteOrder;
    // The buffer must have its full size before CBFlib writes into it.
    contents.pixels.resize(contents.elements);
    std::size_t read = 0;
    int id = 0;
    // The element size and the 1 for signed describe the buffer, int32_t, not the type stored in
    // the file.
    ok = call(cbf_get_integerarray(handle, &id, contents.pixels.data(), sizeof(int32_t), 1,
                                   contents.elements, &read),
              "get array");
    if (ok && read != contents.elements) ADD_FAILURE() << "read " << read << " elements";
  }
  // A file that did not open skipped the whole chain without a message, so it is reported here.
  if (in == nullptr) ADD_FAILURE() << "cannot open " << path;
  cbf_free_handle(handle);
  return contents;
}

void expectFixedHeader(const CbfContents& contents, const std::string& path) {
  const std::string header = kCbfHeaderContents;
  EXPECT_EQ(contents.headerConvention, "PILATUS_1.2");
  EXPECT_EQ(contents.headerContents + "\n", header);
  std::string crlf;
  for (const char c : header) crlf += c == '\n' ? "\r\n" : std::string(1, c);
  const std::vector<unsigned char> bytes = readBytes(path);
  const std::string text(bytes.begin(), bytes.end());
  // The semicolon after the tag opens the text field. The header's own last line feed, now CR LF,
  // puts the closing semicolon at the start of a line, where CIF requires it.
  EXPECT_NE(text.find("_array_data.header_contents\r\n;" + crlf + ";\r\n"), std::string::npos)
      << path;
}
