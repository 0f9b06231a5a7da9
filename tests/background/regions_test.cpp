// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <functional>

#include "background/stack_fixtures.h"

namespace {

struct Found {
  std::string out;
  std::size_t count = 0;
};

Found findRegions(ImageStack& stack, float nsigma = 1) {
  testing::internal::CaptureStdout();
  stack.subtract(nsigma);
  Found f;
  f.out = testing::internal::GetCapturedStdout();
  f.count = stack.regions.size();
  return f;
}

// w x h x n stack of zeros with the given voxels (z, y, x) set to `value`.
std::vector<std::vector<uint16_t>> voxels(int w, int h, int n,
                                          std::initializer_list<std::array<int, 3>> set,
                                          uint16_t value = 500) {
  std::vector<std::vector<uint16_t>> frames(n, std::vector<uint16_t>(std::size_t(w) * h, 0));
  for (auto [z, y, x] : set) frames[z][std::size_t(y) * w + x] = value;
  return frames;
}

// Background of 10 everywhere keeps every position's threshold above 0, so that
// zero voxels never survive.
std::vector<std::vector<uint16_t>> withBackground(std::vector<std::vector<uint16_t>> frames) {
  for (auto& f : frames)
    for (auto& v : f) v = v == 0 ? 10 : v;
  return frames;
}

}  // namespace

TEST(Regions, NoSurvivorNoRegion) {
  ImageStack stack =
      stackOf(std::vector<std::vector<uint16_t>>(3, std::vector<uint16_t>(16, 10)), 4, 4);
  const Found f = findRegions(stack);
  EXPECT_EQ(f.count, 0u);
  EXPECT_TRUE(f.out.ends_with("Number of contiguous regions: 0\n"));
}

TEST(Regions, NeighboursAcrossPixelsAndFrames) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint16_t>> frames;
    std::size_t regions;
  };
  const int w = 8, h = 6, n = 5;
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
  for (const Case& c : cases) {
    ImageStack stack = stackOf(c.frames, w, h);
    EXPECT_EQ(findRegions(stack).count, c.regions) << c.what;
  }
}

TEST(Regions, ASpotOverThreeFramesRecordsAllItsVoxelsInDiscoveryOrder) {
  ImageStack stack =
      stackOf(withBackground(voxels(8, 6, 5, {{1, 2, 2}, {2, 3, 3}, {3, 2, 2}})), 8, 6);
  findRegions(stack);
  ASSERT_EQ(stack.regions.size(), 1u);
  const std::vector<Voxel>& r = stack.regions[1];
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ((std::array<int, 4>{r[0].z, r[0].y, r[0].x, r[0].value}),
            (std::array<int, 4>{1, 2, 2, 500}));
  EXPECT_EQ((std::array<int, 3>{r[1].z, r[1].y, r[1].x}), (std::array<int, 3>{2, 3, 3}));
  EXPECT_EQ((std::array<int, 3>{r[2].z, r[2].y, r[2].x}), (std::array<int, 3>{3, 2, 2}));
}

// Depth-first search written recursively, the plainest statement of the order in
// which voxels must be labelled and recorded; small stacks only.
TEST(Regions, RecordingOrderIsDepthFirstPreOrderOverTheOffsets) {
  const int w = 12, h = 9, n = 6;
  std::vector<std::vector<uint16_t>> frames(n, std::vector<uint16_t>(w * h));
  uint64_t state = 12345;
  for (auto& f : frames)
    for (auto& v : f) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      v = (state >> 33) % 3 == 0 ? 0 : static_cast<uint16_t>(1 + (state >> 40) % 50);
    }
  ImageStack stack = stackOf(frames, w, h);
  testing::internal::CaptureStdout();
  for (uint64_t v = 0, label = 0; v < stack.labels.size(); ++v)
    if (frames[v / (w * h)][v % (w * h)] != 0 && stack.labels[v] == 0)
      stack.connect(v, static_cast<uint16_t>(++label));
  testing::internal::GetCapturedStdout();

  const int64_t total = int64_t{w} * h * n;
  std::vector<uint16_t> labels(total, 0);
  std::map<uint16_t, std::vector<int64_t>> order;
  std::function<void(int64_t, uint16_t)> visit = [&](int64_t v, uint16_t label) {
    labels[v] = label;
    order[label].push_back(v);
    for (const int64_t off : stack.offsets) {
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
    const std::vector<Voxel>& got = stack.regions[l];
    ASSERT_EQ(got.size(), indices.size()) << l;
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(int64_t{got[i].z} * w * h + got[i].y * w + got[i].x, indices[i]) << l << " " << i;
  }
}

TEST(Regions, ARegionOfTheWholeStackNeedsNoDeepCallStack) {
  const int w = 516, h = 516, n = 12;
  ImageStack stack =
      stackOf(std::vector<std::vector<uint16_t>>(n, std::vector<uint16_t>(w * h, 1)), w, h);
  stack.connect(0, 1);
  EXPECT_EQ(stack.regions[1].size(), std::size_t{w} * h * n);
}

TEST(Regions, TheSearchStopsAt65535Regions) {
  // Isolated bright voxels on every second row, column and frame.
  const int w = 128, h = 128, n = 34;
  std::vector<std::vector<uint16_t>> frames(n, std::vector<uint16_t>(w * h, 0));
  for (int z = 0; z < n; z += 2)
    for (int y = 0; y < h; y += 2)
      for (int x = 0; x < w; x += 2) frames[z][y * w + x] = 100;
  ImageStack stack = stackOf(frames, w, h);
  const Found f = findRegions(stack);
  EXPECT_EQ(f.count, 65535u);
  EXPECT_TRUE(
      f.out.ends_with("---> Search reached max. number of peaks (65535)\n"
                      "Number of contiguous regions: 65535\n"));
  EXPECT_EQ(stack.labels.back(), 0);
}
