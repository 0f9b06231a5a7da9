// SPDX-License-Identifier: BSD-3-Clause
// The region count of the background step, held against the depth-first search of
// the held stack (tests/support/held_stack.*), which states the definition directly.

#include <gtest/gtest.h>

#include <functional>

#include "background/region_count.h"
#include "background/stack_fixtures.h"
#include "background/threshold.h"

namespace {

using Frames = std::vector<std::vector<uint16_t>>;

// w x h x n stack of zeros with the given voxels (z, y, x) set to `value`.
Frames voxels(int w, int h, int n, std::initializer_list<std::array<int, 3>> set,
              uint16_t value = 500) {
  // Coordinates are not checked: an x equal to w lands on the first voxel of the next row. Each
  // triple is in the order z, y, x.
  Frames frames(n, std::vector<uint16_t>(std::size_t(w) * h, 0));
  for (auto [z, y, x] : set) frames[z][std::size_t(y) * w + x] = value;
  return frames;
}

// Background (10) everywhere keeps every position's threshold above 0, so that
// zero voxels never survive.
Frames withBackground(Frames frames, uint16_t background = 10) {
  // Every 0 is replaced, so this has to run before withDeadPixel; the other way round it would
  // fill the dead pixel again. With nsigma 1 a lasting background of 10 has threshold 13 and is
  // zeroed, while one 500 among four frames gives mean 132.5 and threshold 144, so the 500
  // survives and the tens around it do not.
  for (auto& f : frames)
    for (auto& v : f) v = v == 0 ? background : v;
  return frames;
}

// Sets position (y, x) to 0 in every frame: its threshold is 0, so its N zero voxels
// survive.
Frames withDeadPixel(Frames frames, int w, int y, int x) {
  for (auto& f : frames) f[std::size_t(y) * w + x] = 0;
  return frames;
}

// Isolated bright voxels over a background of 10, on every second row, column and
// frame of a 64 x 64 grid, `spots` of them.
Frames isolatedSpots(int spots) {
  const int w = 64;
  const int perImage = (w / 2) * (w / 2);
  // The spots are rounded up to whole images of 1024, and each such image is followed by an empty
  // one: 65535 spots need 64 images and so 128 frames.
  const int n = 2 * ((spots + perImage - 1) / perImage);
  Frames frames(n, std::vector<uint16_t>(std::size_t(w) * w, 10));
  for (int s = 0; s < spots; ++s) {
    // Spot 1025 falls in frame 2, row 0, column 2. Row 63, column 63 and the odd frames stay
    // background, so spots are not joined even where an index step runs over the edge of a row or
    // image. A position lit in 64 of 128 frames has mean 55 and threshold 62, which 100 passes.
    const int z = 2 * (s / perImage), y = 2 * (s % perImage / (w / 2)), x = 2 * (s % (w / 2));
    frames[z][std::size_t(y) * w + x] = 100;
  }
  return frames;
}

}  // namespace

TEST(Regions, NoSurvivorNoRegion) {
  const Frames frames(3, std::vector<uint16_t>(16, 10));
  ImageStack stack = stackOf(frames, 4, 4);
  const StepResult r = runStep(stack, 1);
  EXPECT_EQ(r.count, 0u);
  // The count line is printed even when nothing was found.
  EXPECT_TRUE(r.lines.ends_with("Number of contiguous regions: 0\n"));
  EXPECT_EQ(expectSameAsHeld(frames, 4, 4, 1, "no survivor"), 0u);
}

TEST(Regions, NeighboursAcrossPixelsAndFrames) {
  struct Case {
    const char* what;
    Frames frames;
    std::size_t regions;
  };
  const int w = 8, h = 6, n = 5;
  // The voxel index is z * 48 + y * 8 + x here, and the largest step to a neighbour is 48 + 8 + 1
  // = 57. The end of row 1 and the start of row 2 in frame 2 are voxels 111 and 112, hence one
  // region. The two voxels of the last case are 18 and 123, which is 105 apart, hence two.
  const Case cases[] = {
      {"isolated voxel", withBackground(voxels(w, h, n, {{2, 3, 3}})), 1},
      {"diagonal in the next frame", withBackground(voxels(w, h, n, {{1, 2, 2}, {2, 3, 3}})), 1},
      {"spot lasting three frames",
       withBackground(voxels(w, h, n, {{1, 2, 2}, {1, 2, 3}, {2, 2, 2}, {3, 2, 3}})), 1},
      {"separated by a zeroed frame", withBackground(voxels(w, h, n, {{1, 2, 2}, {3, 2, 2}})), 2},
      {"end of a row touches the start of the next",
       withBackground(voxels(w, h, n, {{2, 1, 7}, {2, 2, 0}})), 1},
      {"two frames apart diagonally", withBackground(voxels(w, h, n, {{0, 2, 2}, {2, 3, 3}})), 2},
  };
  // The fixed number is checked besides the held stack, so an error shared by both searches would
  // still show.
  for (const Case& c : cases) EXPECT_EQ(expectSameAsHeld(c.frames, w, h, 1, c.what), c.regions);
}

// The cases the definition makes subtle: neighbours by voxel index with no test of
// row or image edges, value-0 survivors that start regions and absorb what they
// touch, components that a later voxel joins, and the cap.
TEST(Regions, SubtleCasesMatchTheHeldSearch) {
  struct Case {
    const char* what;
    Frames frames;
    int w, h;
    float nsigma;
    std::size_t regions;
  };
  // An image has 48 voxels, and the steps into the next image are 39 to 41, 47 to 49 and 55 to 57.
  // In image 0 the voxels (5, 4) and (0, 4) are 44 and 4, a step of 40, so they touch although
  // they are five rows apart. Voxel 47 reaches 96, the first of the image after next, by 49, but
  // not 97, which would need 50.
  const int w = 8, h = 6, n = 4;
  // A zero that survives starts a region of its own and takes its nonzero neighbours, but is not
  // taken by others. So the order of the scan decides: a dead pixel at voxel 18 takes a spot at
  // 19, leaving n regions, while one at 20 comes after the spot has started its own, giving n + 1.
  // In the faint case the mean is 1/20 and the threshold 0.27, cut to 0, so all 960 voxels
  // survive, and the single 1 joins an earlier zero, leaving 959.
  const Case cases[] = {
      {"last voxel of a row, first of the next",
       withBackground(voxels(w, h, n, {{1, 3, 7}, {1, 4, 0}})), w, h, 1, 1},
      {"last row of an image, first row of the next",
       withBackground(voxels(w, h, n, {{1, 5, 4}, {2, 0, 4}})), w, h, 1, 1},
      {"last row of image 0 reaches its own first row",
       withBackground(voxels(w, h, n, {{0, 5, 4}, {0, 0, 4}})), w, h, 1, 1},
      {"first row of the last image reaches its own last row",
       withBackground(voxels(w, h, n, {{3, 0, 4}, {3, 5, 4}})), w, h, 1, 1},
      {"last voxel of an image, first of the image after next",
       withBackground(voxels(w, h, n, {{0, 5, 7}, {2, 0, 0}})), w, h, 1, 1},
      {"last voxel of an image, second of the image after next",
       withBackground(voxels(w, h, n, {{0, 5, 7}, {2, 0, 1}})), w, h, 1, 2},
      {"dead pixel before a spot absorbs it",
       withDeadPixel(withBackground(voxels(w, h, n, {{0, 2, 3}})), w, 2, 2), w, h, 1, n},
      {"dead pixel after a spot in image 0 does not",
       withDeadPixel(withBackground(voxels(w, h, n, {{0, 2, 3}})), w, 2, 4), w, h, 1, n + 1},
      {"dead pixel before a spot of a later image",
       withDeadPixel(withBackground(voxels(w, h, n, {{2, 2, 3}})), w, 2, 4), w, h, 1, n},
      {"a spot joined to an earlier one only in the next frame, dead pixel between",
       withDeadPixel(
           withBackground(voxels(w, h, n, {{0, 2, 1}, {0, 2, 5}, {1, 3, 2}, {1, 3, 3}, {1, 3, 4}})),
           w, 2, 4),
       w, h, 1, n + 1},
      {"a later frame joins two absorbed parts",
       withDeadPixel(withDeadPixel(withBackground(voxels(
                                       w, h, n, {{1, 2, 2}, {1, 2, 5}, {2, 3, 3}, {2, 3, 4}})),
                                   w, 2, 1),
                     w, 2, 6),
       w, h, 1, 2 * n},
      {"a U closed at its bottom",
       withBackground(
           voxels(w, h, n, {{1, 1, 2}, {1, 1, 5}, {1, 2, 2}, {1, 2, 5}, {1, 3, 3}, {1, 3, 4}})),
       w, h, 1, 1},
      {"a faint position keeps a nonzero survivor between its zeros",
       voxels(w, h, 20, {{7, 2, 3}}, 1), w, h, 1, 20 * w * h - 1},
      {"a stack of one frame", withBackground(voxels(w, h, 1, {{0, 2, 3}, {0, 4, 6}}, 9), 100), w,
       h, 0.3f, 2},
      {"nsigma that zeroes everything", withBackground(voxels(w, h, n, {{1, 2, 3}, {2, 4, 6}})), w,
       h, 1e6f, 0},
      {"nsigma that zeroes everything but a dead pixel",
       withDeadPixel(withBackground(voxels(w, h, n, {{1, 2, 3}})), w, 0, 0), w, h, 1e6f, n},
      {"one row", withBackground(voxels(9, 1, 5, {{1, 0, 8}, {2, 0, 0}, {4, 0, 4}})), 9, 1, 1, 2},
      {"one column", withBackground(voxels(1, 7, 5, {{1, 6, 0}, {2, 0, 0}, {4, 3, 0}})), 1, 7, 1,
       2},
      {"65534 regions", isolatedSpots(65534), 64, 64, 1, 65534},
      {"65535 regions, the cap reached exactly", isolatedSpots(65535), 64, 64, 1, 65535},
      {"65536 regions, the cap passed", isolatedSpots(65536), 64, 64, 1, 65535},
      {"the cap passed by dead pixels alone", voxels(256, 256, 2, {{0, 0, 0}}, 0), 256, 256, 1,
       65535},
  };
  // Beyond the cap both stacks have to report 65535: for 65536 isolated spots as well as for the
  // 131072 zeros of the 256 x 256 x 2 stack.
  for (const Case& c : cases)
    EXPECT_EQ(expectSameAsHeld(c.frames, c.w, c.h, c.nsigma, c.what), c.regions) << c.what;
}

// Random small stacks, drawn so that every kind of voxel is common: zeroed
// background, bright survivors, dead positions and faint ones whose threshold is 0.
// Also counts each with a label table compacted after every image.
TEST(Regions, RandomSmallStacksMatchTheHeldSearch) {
  // The seed is fixed, so a failing round comes back on every run. Results are taken from the
  // upper bits, because the low bits of such a generator repeat after short periods.
  uint64_t state = 20261223;
  const auto next = [&state](uint32_t below) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((state >> 33) % below);
  };
  const float nsigmas[] = {0.3f, 1, 2, 3, 8};
  for (int round = 0; round < 1500; ++round) {
    const int w = 1 + static_cast<int>(next(9)), h = 1 + static_cast<int>(next(7));
    const int n = 1 + static_cast<int>(next(8));
    const uint32_t spots = 1 + next(40);
    Frames frames(n, std::vector<uint16_t>(std::size_t(w) * h));
    std::vector<uint32_t> kind(std::size_t(w) * h);
    // The kind belongs to a position and holds for all frames, since it is the mean along the
    // stack that decides the threshold. Kind 0 is dead, kind 1 holds a 1 about once in 30 frames,
    // and the rest mix background of 0 to 11 with spots of 50 to 549, which come up in 1 to 40
    // percent of the draws.
    for (auto& k : kind) k = next(10);
    for (auto& f : frames)
      for (std::size_t p = 0; p < f.size(); ++p) {
        const uint32_t k = kind[p];
        f[p] = k == 0   ? 0
               : k == 1 ? static_cast<uint16_t>(next(30) == 0)
                        : static_cast<uint16_t>(next(100) < spots ? 50 + next(500) : next(12));
      }
    const float nsigma = nsigmas[next(5)];
    const std::string what = "round " + std::to_string(round) + ": " + std::to_string(w) + " x " +
                             std::to_string(h) + " x " + std::to_string(n);
    const std::size_t count = expectSameAsHeld(frames, w, h, nsigma, what);

    HeldStack held = heldOf(frames, w, h);
    runStep(held, nsigma);
    const std::vector<uint32_t> thresholds = noiseThresholds(held.mean, nsigma);
    // After the subtraction a 0 can be a zeroed voxel or a surviving one. The counter can tell
    // them apart only by this list of positions whose threshold is 0, built here in ascending
    // order.
    std::vector<uint32_t> zeroThreshold;
    for (std::size_t p = 0; p < thresholds.size(); ++p)
      if (thresholds[p] == 0) zeroThreshold.push_back(static_cast<uint32_t>(p));
    RegionCounter compacting(w, int64_t{w} * h, zeroThreshold, 2);
    // Images go in by ascending z, already thresholded by the held stack.
    for (const Image<uint16_t>& image : held.images) compacting.add(image.pixels);
    EXPECT_EQ(compacting.count(), count) << what << " compacted";
    // Stops after the first bad round, so the output is about one stack and not hundreds.
    if (HasFailure()) break;
  }
}

TEST(Regions, ASpotOverThreeFramesRecordsAllItsVoxelsInDiscoveryOrder) {
  const Frames frames = withBackground(voxels(8, 6, 5, {{1, 2, 2}, {2, 3, 3}, {3, 2, 2}}));
  HeldStack stack = heldOf(frames, 8, 6);
  runStep(stack, 1);
  ASSERT_EQ(stack.regions.size(), 1u);
  const std::vector<HeldVoxel>& r = stack.regions[1];
  // The voxels are 66, 123 and 162. The first and the last are 96 apart and do not touch; the
  // middle one joins them by steps of 57 and 39.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ((std::array<int, 4>{r[0].z, r[0].y, r[0].x, r[0].value}),
            (std::array<int, 4>{1, 2, 2, 500}));
  EXPECT_EQ((std::array<int, 3>{r[1].z, r[1].y, r[1].x}), (std::array<int, 3>{2, 3, 3}));
  EXPECT_EQ((std::array<int, 3>{r[2].z, r[2].y, r[2].x}), (std::array<int, 3>{3, 2, 2}));
  EXPECT_EQ(expectSameAsHeld(frames, 8, 6, 1, "spot over three frames"), 1u);
}

// Depth-first search written recursively, the plainest statement of the order in
// which the held search must label and record voxels; small stacks only.
TEST(Regions, RecordingOrderIsDepthFirstPreOrderOverTheOffsets) {
  const int w = 12, h = 9, n = 6;
  Frames frames(n, std::vector<uint16_t>(w * h));
  uint64_t state = 12345;
  for (auto& f : frames)
    for (auto& v : f) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // About a third of the voxels are 0 and take no part. connect is called directly, without
      // subtract, so no threshold changes these values.
      v = (state >> 33) % 3 == 0 ? 0 : static_cast<uint16_t>(1 + (state >> 40) % 50);
    }
  HeldStack stack = heldOf(frames, w, h);
  testing::internal::CaptureStdout();
  // Regions are started in ascending voxel order with labels from 1. The recursive search below
  // starts its regions the same way, which is what allows the labels to be compared one by one.
  for (uint64_t v = 0, label = 0; v < stack.labels.size(); ++v)
    if (frames[v / (w * h)][v % (w * h)] != 0 && stack.labels[v] == 0)
      stack.connect(v, static_cast<uint16_t>(++label));
  testing::internal::GetCapturedStdout();

  const int64_t total = int64_t{w} * h * n;
  std::vector<uint16_t> labels(total, 0);
  std::map<uint16_t, std::vector<int64_t>> order;
  std::function<void(int64_t, uint16_t)> visit = [&](int64_t v, uint16_t label) {
    // The label is set before the neighbours are visited, or two neighbouring voxels would call
    // each other without end.
    labels[v] = label;
    order[label].push_back(v);
    for (const int64_t off : stack.offsets) {
      // Only the ends of the whole stack bound a step; rows and images run into each other as they
      // do in the held search.
      const int64_t m = v + off;
      if (m >= 0 && m < total && labels[m] == 0 && frames[m / (w * h)][m % (w * h)] != 0)
        visit(m, label);
    }
  };
  uint16_t label = 0;
  for (int64_t v = 0; v < total; ++v)
    if (frames[v / (w * h)][v % (w * h)] != 0 && labels[v] == 0) visit(v, ++label);

  EXPECT_EQ(stack.labels, labels);
  ASSERT_EQ(stack.regions.size(), order.size());
  for (const auto& [l, indices] : order) {
    const std::vector<HeldVoxel>& got = stack.regions[l];
    ASSERT_EQ(got.size(), indices.size()) << l;
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(int64_t{got[i].z} * w * h + got[i].y * w + got[i].x, indices[i]) << l << " " << i;
  }
}

TEST(Regions, ARegionOfTheWholeStackNeedsNoDeepCallStack) {
  const int w = 516, h = 516, n = 12;
  const Frames frames(n, std::vector<uint16_t>(w * h, 1));
  HeldStack stack = heldOf(frames, w, h);
  stack.connect(0, 1);
  // That is 3195072 voxels in one region. A search with one nested call per voxel could go that
  // deep and exhaust the call stack.
  EXPECT_EQ(stack.regions[1].size(), std::size_t{w} * h * n);
  // Every value 1 survives its threshold of 0 (mean 1, nsigma 0.1: 1.1).
  ImageStack streamed = stackOf(frames, w, h);
  EXPECT_EQ(runStep(streamed, 0.1f).count, 1u);
}

TEST(Regions, TheSearchStopsAt65535Regions) {
  // Isolated bright voxels on every second row, column and frame.
  const int w = 128, h = 128, n = 34;
  // Positions without a spot are 0 in all 34 frames, so their threshold is 0 and their zeros start
  // regions as well. There are 16384 - 4096 = 12288 of them per image, which takes the count past
  // 65535 in the sixth image.
  Frames frames(n, std::vector<uint16_t>(w * h, 0));
  for (int z = 0; z < n; z += 2)
    for (int y = 0; y < h; y += 2)
      for (int x = 0; x < w; x += 2) frames[z][y * w + x] = 100;
  HeldStack held = heldOf(frames, w, h);
  const StepResult r = runStep(held, 1);
  EXPECT_EQ(r.count, 65535u);
  EXPECT_TRUE(
      r.lines.ends_with("---> Search reached max. number of peaks (65535)\n"
                        "Number of contiguous regions: 65535\n"));
  // The last voxel is a surviving zero, and it keeps label 0 because the search ended long before
  // reaching it.
  EXPECT_EQ(held.labels.back(), 0);
  EXPECT_EQ(expectSameAsHeld(frames, w, h, 1, "cap"), 65535u);
}
