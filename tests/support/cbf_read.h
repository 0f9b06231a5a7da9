// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a CBF file holds, as CBFlib reads it back.
struct CbfContents {
  std::string blockName;
  std::string headerConvention;
  std::string headerContents;
  unsigned int compression = 0;
  int binaryId = 0;
  std::size_t elementSize = 0;
  int elementSigned = 0;
  std::size_t elements = 0;
  std::string byteOrder;
  std::size_t fastest = 0;
  std::size_t second = 0;
  std::size_t third = 0;
  std::vector<int32_t> pixels;
};

// Reads `path` through CBFlib; fails the current test (and returns what it has)
// when any call fails.
CbfContents readCbf(const std::string& path);

// Checks that the file carries the fixed header. A CIF text field ends with the
// line feed before its closing ';', which belongs to the delimiter, so CBFlib
// gives the value back without the header's last line feed; in the file itself
// every line feed is written as CR LF.
void expectFixedHeader(const CbfContents& contents, const std::string& path);
