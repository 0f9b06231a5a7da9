// SPDX-License-Identifier: BSD-3-Clause
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

// Gives tests a scratch directory and the small file helpers that fill and inspect it. mkdtemp
// replaces the six X's in place, so path_ is stored only once the directory exists under its final
// name. The destructor passes an error code to remove_all, so a failed removal is dropped instead
// of thrown.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexlar-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // ASSERT_TRUE returns from this function only; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::vector<unsigned char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool fileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // directory_iterator promises no order, so sorting keeps comparisons with expected lists stable.
  std::sort(names.begin(), names.end());
  return names;
}

void writeRaw(const std::string& path, const std::vector<uint16_t>& values, uint16_t width,
              uint16_t height) {
  writeBytes(path, rawFileBytes(values, width, height));
}
