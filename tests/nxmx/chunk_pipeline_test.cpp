// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx/chunk_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kWorkerCounts[] = {0, 1, 2, 3};
constexpr uint32_t kFrames = 40;
constexpr std::size_t kPixels = 64;

// Frame k: every pixel k x 1000 + its place, so a chunk shows which frame it came from.
std::vector<int32_t> frame(uint32_t k) {
  std::vector<int32_t> pixels(kPixels);
  for (std::size_t i = 0; i < kPixels; ++i) pixels[i] = static_cast<int32_t>(k * 1000 + i);
  return pixels;
}

// The chunk: the pixels' bytes, made slowly for early frames so that later frames
// finish first on other workers.
std::size_t slowCopy(uint32_t index, std::span<const int32_t> pixels, std::vector<char>& chunk,
                     std::vector<unsigned char>&) {
  const auto k = static_cast<uint32_t>(pixels[0] / 1000);
  EXPECT_EQ(index, k);
  std::this_thread::sleep_for(std::chrono::microseconds((k % 4 == 0) ? 2000 : 50));
  chunk.resize(pixels.size_bytes());
  std::memcpy(chunk.data(), pixels.data(), pixels.size_bytes());
  return pixels.size_bytes();
}

struct Written {
  std::vector<uint32_t> order;
  bool allMatch = true;
};

ChunkPipeline::Write recordInto(Written& written) {
  return [&written](uint32_t index, std::span<const char> chunk) {
    const std::vector<int32_t> expected = frame(index);
    written.allMatch = written.allMatch && chunk.size() == expected.size() * sizeof(int32_t) &&
                       std::memcmp(chunk.data(), expected.data(), chunk.size()) == 0;
    written.order.push_back(index);
  };
}

}  // namespace

TEST(ChunkPipeline, WritesEveryFrameInOrderWithFewInFlight) {
  for (const unsigned workers : kWorkerCounts) {
    Written written;
    const std::size_t inFlight = std::max(1u, workers * ChunkPipeline::kFramesPerWorker);
    {
      ChunkPipeline pipeline(workers, slowCopy, recordInto(written));
      for (uint32_t k = 0; k < kFrames; ++k) {
        // The caller reuses the buffer it holds at once, as the series walk does.
        std::vector<int32_t> pixels = frame(k);
        pipeline.submit(k, pixels);
        std::fill(pixels.begin(), pixels.end(), -7);
        EXPECT_LE(k + 1 - written.order.size(), inFlight) << workers << " workers, frame " << k;
      }
      pipeline.finish();
    }
    std::vector<uint32_t> expected(kFrames);
    for (uint32_t k = 0; k < kFrames; ++k) expected[k] = k;
    EXPECT_EQ(written.order, expected) << workers << " workers";
    EXPECT_TRUE(written.allMatch) << workers << " workers";
  }
}

// A failure of one frame reaches the caller once that frame's turn comes: every
// frame before it is written, none after, and the pipeline goes without hanging.
TEST(ChunkPipeline, AFailureEndsTheWritesAtItsFrame) {
  constexpr uint32_t kFailing = 9;
  for (const unsigned workers : kWorkerCounts) {
    for (const bool inCompress : {true, false}) {
      Written written;
      const auto compress = [&](uint32_t index, std::span<const int32_t> pixels,
                                std::vector<char>& chunk, std::vector<unsigned char>& scratch) {
        if (inCompress && index == kFailing) throw std::runtime_error("no chunk");
        return slowCopy(index, pixels, chunk, scratch);
      };
      const ChunkPipeline::Write record = recordInto(written);
      const auto write = [&](uint32_t index, std::span<const char> chunk) {
        if (!inCompress && index == kFailing) throw std::runtime_error("no write");
        record(index, chunk);
      };
      std::string caught;
      {
        ChunkPipeline pipeline(workers, compress, write);
        try {
          for (uint32_t k = 0; k < kFrames; ++k) {
            std::vector<int32_t> pixels = frame(k);
            pipeline.submit(k, pixels);
          }
          pipeline.finish();
        } catch (const std::runtime_error& failure) {
          caught = failure.what();
        }
      }
      const std::string where = std::to_string(workers) + " workers, " +
                                (inCompress ? "compression" : "write") + " fails";
      EXPECT_EQ(caught, inCompress ? "no chunk" : "no write") << where;
      EXPECT_EQ(written.order.size(), kFailing) << where;
      EXPECT_TRUE(written.allMatch) << where;
    }
  }
}
