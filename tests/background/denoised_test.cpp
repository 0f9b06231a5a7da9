// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <cmath>

#include "background/stack_fixtures.h"
#include "sample_series.h"
#include "support/cbf_read.h"
#include "support/reference.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

// Checks the denoised CBF files for their names, their pixel values and the lines marked with -1.
// Two tests run the whole program on a generated series in a temporary directory and read back
// what it wrote. The last one builds an image stack directly, which allows a read-out size that
// the others do not cover.
TEST(Denoised, NamesFollowTheFramesOfTheStack) {
  struct Case {
    const char* output;
    int first, last;
    std::vector<std::string> names;
  };
  // Each case expects one name fewer than the range has frames, since the last frame gets no
  // denoised file. In the second, 101 has three digits, so 98 becomes 098.
  const Case cases[] = {
      {"scan", 5, 8, {"scan_denoised_5.cbf", "scan_denoised_6.cbf", "scan_denoised_7.cbf"}},
      {"scan_",
       98,
       101,
       {"scan_denoised_098.cbf", "scan_denoised_099.cbf", "scan_denoised_100.cbf"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    makeSeries(dir.path(), c.first, c.last, 1, 32, 32);
    const ProgramRun run = runVexlar(
        {"-c", std::to_string(c.first) + ":" + std::to_string(c.last), "-o", c.output, "-b", "3"},
        dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> denoised;
    for (const std::string& n : listDir(dir.path()))
      if (n.find("denoised_") != std::string::npos) denoised.push_back(n);
    // Compares the whole list, so a surplus denoised file or a different order fails too.
    EXPECT_EQ(denoised, c.names);
  }
}

TEST(Denoised, ThresholdedPixelsWithTheChipEdgesMarked) {
  TempDir dir;
  makeSeries(dir.path(), 1, 4, 9);
  const ProgramRun run = runVexlar({"-c", "1:4", "-o", "d", "-b", "2", "-X", "1"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(
                "---> zeroing all pixels below mu+ 2 sigma\n---> Connecting contiguous regions\n"),
            std::string::npos);

  // What the stack holds: frames 1 to 3 widened with divisor 3 whatever -X says.
  std::vector<std::vector<int32_t>> frames;
  for (uint32_t f = 1; f <= 3; ++f)
    frames.push_back(referenceExpansion(sampleFrame({9}, f), 512, 512, 3).pixels);
  const std::size_t positions = frames[0].size();
  for (std::size_t p = 0; p < positions; ++p) {
    float sum = 0;
    for (const auto& f : frames) sum += static_cast<float>(f[p]);
    const float mean = sum / 3.0f;
    // Sigma is the square root of the mean. A mean of 6 gives about 10.9, cut to 10, so a value of
    // 10 stays and 9 becomes 0. The mean is complete before any frame is changed at this position.
    const float u = std::sqrt(mean) * 2.0f + mean;
    const auto threshold = static_cast<int32_t>(u);
    for (auto& f : frames)
      if (f[p] < threshold) f[p] = 0;
  }
  // Lines of the widened 516-pixel image: its two outer edges and the six around its middle.
  const auto marked = [](int line) {
    return line == 0 || (line >= 255 && line <= 260) || line == 515;
  };
  for (int z = 0; z < 3; ++z) {
    const CbfContents c = readCbf(dir / ("d_denoised_" + std::to_string(z + 1) + ".cbf"));
    ASSERT_EQ(c.fastest, 516u);
    // A wrong size ends the test here, before the loops below index the pixels by position.
    ASSERT_EQ(c.pixels.size(), positions);
    for (int y = 0; y < 516; ++y)
      for (int x = 0; x < 516; ++x)
        ASSERT_EQ(c.pixels[y * 516 + x], marked(x) || marked(y) ? -1 : frames[z][y * 516 + x])
            << "frame " << z + 1 << " at " << x << "," << y;
  }
}

TEST(Denoised, MarksOnlyTheLinesThatExist) {
  TempDir dir;
  // A 300 x 300 read-out widens to 304 x 304; read-out lines 0, 255 and 256 exist,
  // 511 does not.
  std::vector<Image<uint16_t>> images;
  images.emplace_back(std::vector<uint16_t>(300 * 300, 2), 300, 300, 3);
  ImageStack stack(std::move(images), 300, 300, dir / "small", 1, 2);
  stack.writedenoised();
  const CbfContents c = readCbf(dir / "small_denoised_1.cbf");
  ASSERT_EQ(c.fastest, 304u);
  ASSERT_EQ(c.second, 304u);
  const auto marked = [](int line) { return line == 0 || (line >= 255 && line <= 260); };
  // A pixel is expected to be -1 when either its column or its row is marked; where neither is,
  // the result is 6, three times the input value of 2.
  for (int y = 0; y < 304; ++y)
    for (int x = 0; x < 304; ++x)
      ASSERT_EQ(c.pixels[y * 304 + x], marked(x) || marked(y)                         ? -1
                                       : (x > 260 || x < 255) && (y > 260 || y < 255) ? 6
                                                                                      : 2)
          << x << "," << y;
}
