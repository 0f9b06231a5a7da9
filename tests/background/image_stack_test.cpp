// SPDX-License-Identifier: BSD-3-Clause
#include "background/image_stack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "background/stack_fixtures.h"
#include "background/threshold.h"
#include "errors/exceptions.h"
#include "sample_series.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

TEST(NoiseThreshold, SinglePrecisionGivesTheWorkedValues) {
  struct Case {
    float mean, nsigma;
    uint32_t threshold;
  };
  // Expected values are mean + nsigma * sqrt(mean) cut to an integer: 10 + 2.5 * 3.162 = 17.9
  // gives 17. The row with 65535 and nsigma 1 pins the precision: the exact sum is 65790.998,
  // floats are 1/128 apart there, and the nearest one is 65791, so doubles would give 65790. In
  // the last row the product leaves the float range, and the result has to saturate at UINT32_MAX
  // instead of wrapping.
  const Case cases[] = {{100, 3, 130},
                        {10, 2.5f, 17},
                        {7.0f / 3.0f, 1, 3},
                        {7.0f / 3.0f, 3, 6},
                        {0, 5, 0},
                        {1, 1, 2},
                        {1, 0.5f, 1},
                        {4, 0.5f, 5},
                        {9, 0.3f, 9},
                        {65535, 1, 65791},
                        {65535, 3e38f, UINT32_MAX}};
  for (auto [mean, nsigma, threshold] : cases)
    EXPECT_EQ(noiseThreshold(mean, nsigma), threshold) << mean << " " << nsigma;
}

TEST(Subtract, ZeroesValuesBelowTheirPositionsThreshold) {
  // 3 x 3 images of background 10 (threshold 13 with nsigma 1, so all zeroed),
  // except the middle row: position (0, 1) holds 1, 2, 4 along the stack (mean
  // 2.333..., threshold 3), (1, 1) is 0 throughout (threshold 0, never zeroed) and
  // (2, 1) is 100 in every image (threshold 110).
  const auto frame = [](uint16_t left) {
    return std::vector<uint16_t>{10, 10, 10, left, 0, 100, 10, 10, 10};
  };
  ImageStack stack = stackOf({frame(1), frame(2), frame(4)}, 3, 3);
  const StepResult r = runStep(stack, 1);
  // Pixels are stored row by row, so position (0, 1) is index 1 * 3 + 0 = 3, with mean (1 + 2 + 4)
  // / 3.
  EXPECT_FLOAT_EQ(stack.mean[3], 7.0f / 3.0f);
  EXPECT_EQ(r.images[0], std::vector<uint16_t>(9, 0));
  // The 4 stays because it reaches its threshold of 3. The steady 100 stays below 110 and goes,
  // bright as it is.
  EXPECT_EQ(r.images[2], (std::vector<uint16_t>{0, 0, 0, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r.lines,
            "---> Calculating noise along pixels\n"
            "---> zeroing all pixels below mu+ 1 sigma\n"
            "---> Connecting contiguous regions\n"
            "Number of contiguous regions: 3\n");
  EXPECT_EQ(r.count, 3u);
  // The three unzeroed 0 voxels each start a region; the 4 in the last image is
  // the diagonal neighbour of the one in the image before and joins its region.
  HeldStack held = heldOf({frame(1), frame(2), frame(4)}, 3, 3);
  EXPECT_EQ(runStep(held, 1).lines, r.lines);
  ASSERT_EQ(held.regions.size(), 3u);
  EXPECT_EQ(held.regions[1].size(), 1u);
  // With voxel index z * 9 + y * 3 + x the surviving zeros are voxels 4, 13 and 22 and the 4 is
  // voxel 21. The scan starts region 2 at 13, which takes 21 (offset +8) before 22 is reached, so
  // region 3 is left with its zero alone.
  ASSERT_EQ(held.regions[2].size(), 2u);
  EXPECT_EQ(held.regions[2][0].value, 0);
  EXPECT_EQ(held.regions[2][1].value, 4);
  EXPECT_EQ(held.regions[2][1].z, 2);
}

TEST(Subtract, OneImageStackKeepsOnlyWhatReachesItsOwnThreshold) {
  ImageStack stack = stackOf({{1, 4, 9}}, 3, 1);
  const StepResult r = runStep(stack, 0.5f);
  EXPECT_NE(r.lines.find("mu+ 0.5 sigma\n"), std::string::npos);
  // With one image the mean is the pixel's own value. The thresholds are 1 + 0.5 = 1.5, cut to 1,
  // then 4 + 1 = 5, then 9 + 1.5 = 10.5, cut to 10. Only the 1 reaches its threshold, and it does
  // so by being equal to it.
  EXPECT_EQ(r.images[0], (std::vector<uint16_t>{1, 0, 0}));
}

TEST(ImageStack, ReadsFirstToLastMinusOneWithTheDetectorDivisor) {
  TempDir dir;
  makeSeries(dir.path(), 5, 8, 3);
  testing::internal::CaptureStdout();
  ImageStack stack(dir.path() + "/", "scan", 5, 8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(stack.imageCount(), 3u);
  // width is the size of the read-out, while mean and the images below use the 516-wide assembled
  // image. Index arithmetic on pixels has to use the latter.
  EXPECT_EQ(stack.width, 512);
  EXPECT_EQ(stack.mean.size(), 516u * 516u);
  Image<uint16_t> image;
  // Before subtract has run, denoisedImage gives the image with nothing zeroed, which is why it
  // can be compared with the held stack's untouched images[0] further down.
  stack.denoisedImage(0, image);
  EXPECT_EQ(image.width, 516);
  const std::vector<uint16_t> frame5 = sampleFrame({3}, 5);
  EXPECT_EQ(image.pixels[0], 3 * frame5[0]);
  const HeldStack held(dir.path() + "/", "scan", 5, 8);
  EXPECT_EQ(held.images[0].pixels, image.pixels);
  EXPECT_EQ(held.labels.size(), 3u * 516u * 516u);
  // Offsets are differences of voxel index in 516 x 516 images: -517 is one row and one column
  // back, 516 * 516 + 517 is one image, one row and one column on. Their places in the list matter
  // too, since the held search visits neighbours in this order.
  EXPECT_EQ(held.offsets[2], -517);
  EXPECT_EQ(held.offsets[25], 516 * 516 + 517);
}

TEST(ImageStack, AnEmptyRangeIsAnError) {
  testing::internal::CaptureStdout();
  try {
    // The last number is exclusive, so 7 to 7 selects no frame. The line after this one runs only
    // if the constructor returns normally.
    const ImageStack stack("./", "out", 7, 7);
    ADD_FAILURE();
  } catch (const myExcepts::FileMissing& e) {
    EXPECT_EQ(e.message, "Emtpy image stack");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "# Error: now images in stack\n");
}

TEST(ImageStack, ABadFrameEndsTheConstruction) {
  TempDir dir;
  makeSeries(dir.path(), 1, 6, 1, 64, 64);
  std::filesystem::remove(dir / "frame_value_3.bin");
  writeRaw(dir / "frame_value_5.bin", std::vector<uint16_t>(64 * 32), 64, 32);
  const std::string prefix = dir.path() + "/";
  EXPECT_THROW(ImageStack(prefix, "o", 1, 6), myExcepts::FileMissing);
  testing::internal::CaptureStdout();
  // Starting at 4 steps over the removed frame 3. Frame 4 then sets the size to 64 x 64, and frame
  // 5 is the first that differs from it.
  EXPECT_THROW(ImageStack(prefix, "o", 4, 7), myExcepts::BadFrame);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "*** Error: Frame " + prefix + "frame_value_5.bin is 64 x 32 pixels, unlike " + prefix +
                "frame_value_4.bin (64 x 64)\n");
  // The directory is a prefix of the name, not a folder of its own.
  EXPECT_THROW(ImageStack(dir.path(), "o", 1, 2), myExcepts::FileMissing);
}

namespace {

// Runs the background step from files, as the driver does, with the denoised files
// written relative to `outDir`; returns the lines printed.
template <typename Stack>
std::string stepFromFiles(const std::string& rawDir, const std::string& outDir, uint16_t first,
                          uint16_t last, float nsigma) {
  // Working inside outDir lets both stack types use the same relative prefix "bg", so their file
  // names agree. rawDir has to be absolute, because the frames are read after the change of
  // directory. The working directory and the captured stdout belong to the whole process, so this
  // cannot run beside other tests in threads.
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::create_directory(outDir);
  std::filesystem::current_path(outDir);
  testing::internal::CaptureStdout();
  Stack stack(rawDir + "/", "bg", first, last);
  stack.subtract(nsigma);
  stack.writedenoised();
  const std::string lines = testing::internal::GetCapturedStdout();
  std::filesystem::current_path(saved);
  return lines;
}

}  // namespace

// The whole step from files against the held stack: the same lines and, file by
// file, the same bytes; once under the cap and once over it.
TEST(ImageStack, FromFilesTheSameLinesAndBytesAsTheHeldStack) {
  struct Case {
    const char* what;
    int first, last;
    float nsigma;
    uint16_t deadRows;  // rows of the read-out that are 0 in every frame
  };
  // The second case passes the cap through its dead rows: 64 rows of 96 pixels over 14 frames are
  // 86016 zero voxels, each surviving a threshold of 0 and starting a region, against a cap of
  // 65535. A deadRows above 0 therefore also means that the cap line is expected.
  const Case cases[] = {{"under the cap", 3, 9, 3, 0}, {"over the cap", 1, 15, 8, 64}};
  for (const Case& c : cases) {
    TempDir dir;
    makeSeries(dir.path(), c.first, c.last, 4, 96, 96);
    // The frames are written again with their first deadRows rows cleared; with deadRows 0 the
    // fill writes nothing.
    for (int n = c.first; n < c.last; ++n) {
      std::vector<uint16_t> values = sampleFrame({4, 96, 96}, static_cast<uint32_t>(n));
      std::fill_n(values.begin(), std::size_t{c.deadRows} * 96, 0);
      writeRaw(dir / ("frame_value_" + std::to_string(n) + ".bin"), values, 96, 96);
    }
    const auto first = static_cast<uint16_t>(c.first), last = static_cast<uint16_t>(c.last);
    const std::string streamed =
        stepFromFiles<ImageStack>(dir.path(), dir / "streamed", first, last, c.nsigma);
    const std::string held =
        stepFromFiles<HeldStack>(dir.path(), dir / "held", first, last, c.nsigma);
    EXPECT_EQ(streamed, held) << c.what;
    EXPECT_EQ(streamed.find("max. number of peaks") != std::string::npos, c.deadRows > 0) << c.what;
    const std::vector<std::string> names = listDir(dir / "held");
    EXPECT_EQ(listDir(dir / "streamed"), names) << c.what;
    EXPECT_EQ(names.size(), static_cast<std::size_t>(c.last - c.first)) << c.what;
    // The comparison sits inside EXPECT_TRUE so that a mismatch prints the file name and not the
    // bytes of two whole files.
    for (const std::string& name : names)
      EXPECT_TRUE(readBytes(dir / ("streamed/" + name)) == readBytes(dir / ("held/" + name)))
          << c.what << ": " << name;
  }
}

// A frame read again must be the one first read. Each change is made after the
// first reading (before subtract) or after the second (before writedenoised).
TEST(ImageStack, AFrameChangedBetweenReadingsEndsTheStep) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    const char* line;  // "" for the reader's own line
    bool stackChanged;
  };
  // Flips one bit and keeps the length, so the size of the file cannot give the change away.
  const auto otherValues = [](const std::string& path) {
    std::vector<unsigned char> bytes = readBytes(path);
    bytes[100] ^= 1;
    return bytes;
  };
  const Case cases[] = {
      {"removed", [](const std::string& p) { std::filesystem::remove(p); },
       "can no longer be opened", true},
      {"replaced by another file of the same bytes",
       [](const std::string& p) {
         // The rename puts a different file with equal bytes under the old name, so comparing
         // contents alone would not notice this change.
         writeBytes(p + ".new", readBytes(p));
         std::filesystem::rename(p + ".new", p);
       },
       "was replaced or rewritten", true},
      {"rewritten in place with other values",
       [&](const std::string& p) { writeBytes(p, otherValues(p)); }, "was replaced or rewritten",
       true},
      {"grown",
       [](const std::string& p) {
         std::vector<unsigned char> bytes = readBytes(p);
         bytes.push_back(7);
         writeBytes(p, bytes);
       },
       "was replaced or rewritten", true},
      {"cut short",
       [](const std::string& p) {
         // Half a frame already fails in the reader, so this case expects BadFrame and the
         // reader's own line where the others expect StackChanged.
         std::vector<unsigned char> bytes = readBytes(p);
         bytes.resize(bytes.size() / 2);
         writeBytes(p, bytes);
       },
       "", false},
  };
  for (const Case& c : cases)
    for (const bool beforeWriting : {false, true}) {
      TempDir dir;
      makeSeries(dir.path(), 1, 5, 2, 64, 64);
      const std::string changed = dir / "frame_value_3.bin";
      testing::internal::CaptureStdout();
      // The constructor does the first reading, subtract the second and writedenoised the third.
      // Frames 1 to 4 are in the stack and frame 3 is the one changed, so there are good frames on
      // both sides of it.
      ImageStack stack(dir.path() + "/", dir / "d", 1, 5);
      bool threw = false;
      bool wasStackChanged = false;
      try {
        if (beforeWriting) stack.subtract(3);
        c.change(changed);
        if (!beforeWriting) stack.subtract(3);
        stack.writedenoised();
      } catch (const myExcepts::StackChanged& e) {
        threw = wasStackChanged = true;
        EXPECT_EQ(e.message, changed);
      } catch (const myExcepts::BadFrame& e) {
        threw = true;
        EXPECT_EQ(e.message, changed);
      }
      const std::string out = testing::internal::GetCapturedStdout();
      const std::string what = std::string(c.what) + (beforeWriting ? ", before writing" : "");
      EXPECT_TRUE(threw) << what;
      EXPECT_EQ(wasStackChanged, c.stackChanged) << what;
      // The reader's own line is matched only as far as "holds", which leaves the sizes after it
      // open.
      const std::string line = *c.line ? "*** Error: Stack frame " + changed + " " + c.line +
                                             " since the background step first read it\n"
                                       : "*** Error: File " + changed + " holds";
      EXPECT_NE(out.find(line), std::string::npos) << what << "\n" << out;
      // Before writing, the denoised files of the frames before it are complete and
      // none after it exists; a change before the count leaves no denoised file.
      EXPECT_EQ(fileExists(dir / "d_denoised_2.cbf"), beforeWriting) << what;
      EXPECT_FALSE(fileExists(dir / "d_denoised_3.cbf")) << what;
      EXPECT_FALSE(fileExists(dir / "d_denoised_4.cbf")) << what;
      // subtract prints the count at its end, so the line appears only when subtract finished
      // before the change was made.
      EXPECT_EQ(out.find("Number of contiguous regions") != std::string::npos, beforeWriting)
          << what;
    }
}

TEST(FrameIdentity, TheChecksumSeesEveryValueAndTheSize) {
  RawFrame frame;
  frame.width = 7;
  frame.height = 5;
  frame.values.assign(35, 9);
  const uint64_t original = frameChecksum(frame);
  // One value at a time goes from 9 to 10, so a checksum that skipped any of the 35 positions
  // would fail at that index.
  for (std::size_t i = 0; i < frame.values.size(); ++i) {
    RawFrame changed = frame;
    changed.values[i] = 10;
    EXPECT_NE(frameChecksum(changed), original) << i;
  }
  RawFrame turned = frame;
  // 5 x 7 holds the same 35 values in the same order as 7 x 5, so only the size can tell the two
  // checksums apart.
  std::swap(turned.width, turned.height);
  EXPECT_NE(frameChecksum(turned), original);
}
