// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sample_series.h"

// A fresh directory under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> readBytes(const std::string& path);
bool fileExists(const std::string& path);
// Names of the entries of `dir`, sorted.
std::vector<std::string> listDir(const std::string& dir);

// Writes a raw read-out file (rawFileBytes of the sample generator); fails the
// test when it cannot.
void writeRaw(const std::string& path, const std::vector<uint16_t>& values, uint16_t width,
              uint16_t height);
