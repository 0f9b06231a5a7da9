// SPDX-License-Identifier: BSD-3-Clause
// Micro-benchmarks of vexlar's own per-frame and per-voxel work.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "background/image_stack.h"
#include "background/region_count.h"
#include "background/threshold.h"
#include "cli/memory_tuning.h"
#include "image/image.h"
#include "input/raw_frame.h"
#include "nxmx/bitshuffle_lz4.h"
#include "nxmx/shuffle_deflate.h"
#include "sample_series.h"
#include "support/held_stack.h"

namespace {

const std::string& rawFile() {
  static const std::string path = [] {
    std::string pattern = "/tmp/vexlar-bench-XXXXXX";
    const int fd = mkstemp(pattern.data());
    close(fd);
    writeRawFile(pattern, sampleFrame({}, 1), 512, 512);
    return pattern;
  }();
  return path;
}

void BM_ReadRawFrame(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t maxIndex = 0;
    benchmark::DoNotOptimize(readRawFrame(rawFile(), false, maxIndex));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRawFrame);

void BM_Expansion(benchmark::State& state) {
  const std::vector<uint16_t> values = sampleFrame({}, 1);
  for (auto _ : state) benchmark::DoNotOptimize(Image<int32_t>(values, 512, 512, 3));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Expansion);

// As a series expands: into the group image it reuses.
void BM_AssignExpansion(benchmark::State& state) {
  const std::vector<uint16_t> values = sampleFrame({}, 1);
  Image<int32_t> image;
  for (auto _ : state) {
    image.assignExpansion(values, 512, 512, 3);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssignExpansion);

// As a sum adds each member, from values in the file's byte order.
void BM_AddExpansion(benchmark::State& state) {
  const std::vector<uint16_t> values = sampleFrame({}, 1);
  Image<int32_t> sum(values, 512, 512, 3);
  for (auto _ : state) {
    sum.addExpansion(values, 512, 512, 3, ByteOrder::bigEndian);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddExpansion);

void BM_AddTo(benchmark::State& state) {
  const Image<int32_t> frame(sampleFrame({}, 1), 512, 512, 3);
  Image<int32_t> sum = frame;
  for (auto _ : state) {
    frame.addTo(sum);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddTo);

// The NXmx chunk of one expanded frame: the bit transposition alone, then with LZ4,
// then HDF5's shuffle and deflate. Bytes are those of the uncompressed frame.
void BM_Bitshuffle(benchmark::State& state) {
  const Image<int32_t> frame(sampleFrame({}, 1), 512, 512, 1);
  std::vector<unsigned char> planes(frame.pixels.size() * 4);
  for (auto _ : state) {
    for (std::size_t i = 0; i + kBitshuffleBlock <= frame.pixels.size(); i += kBitshuffleBlock)
      bitshuffle(frame.pixels.data() + i, kBitshuffleBlock, planes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.pixels.size() * 4));
}
BENCHMARK(BM_Bitshuffle);

void BM_BitshuffleLz4Chunk(benchmark::State& state) {
  const Image<int32_t> frame(sampleFrame({}, 1), 512, 512, 1);
  std::vector<char> chunk;
  std::size_t bytes = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bytes = compressBitshuffleLz4(frame.pixels, chunk));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.pixels.size() * 4));
  state.counters["ratio"] = static_cast<double>(frame.pixels.size() * 4) / bytes;
}
BENCHMARK(BM_BitshuffleLz4Chunk);

void BM_ShuffleDeflateChunk(benchmark::State& state) {
  const Image<int32_t> frame(sampleFrame({}, 1), 512, 512, 1);
  std::vector<char> chunk;
  std::vector<unsigned char> shuffled;
  std::size_t bytes = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(bytes = compressShuffleDeflate(frame.pixels, chunk, shuffled));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.pixels.size() * 4));
  state.counters["ratio"] = static_cast<double>(frame.pixels.size() * 4) / bytes;
}
BENCHMARK(BM_ShuffleDeflateChunk);

// A stack of `frames` frames made of the same ten sample frames over and over, on
// a pedestal of one count so that no position is 0 in every frame. Every position
// then has the same mean and the same survivors per frame whatever the stack's
// length, so the time per voxel shows how the search scales, not how the
// statistics of a longer stack differ.
std::vector<Image<uint16_t>> stackImages(int frames) {
  std::vector<std::vector<uint16_t>> cycle;
  for (uint32_t f = 1; f <= 10; ++f) {
    std::vector<uint16_t> values = sampleFrame({7}, f);
    std::transform(values.begin(), values.end(), values.begin(),
                   [](uint16_t v) { return static_cast<uint16_t>(v + 1); });
    cycle.push_back(std::move(values));
  }
  std::vector<Image<uint16_t>> images;
  for (int z = 0; z < frames; ++z) images.emplace_back(cycle[z % 10], 512, 512, 3);
  return images;
}

// The lines of the background step go nowhere while measuring.
struct SilentOutput {
  SilentOutput() : saved(std::cout.rdbuf(nullptr)) {}
  ~SilentOutput() {
    std::cout.rdbuf(saved);
    std::cout.clear();
  }
  std::streambuf* saved;
};

// High enough that the noise peaks stay well below the 65535 regions at which the
// search stops.
constexpr float kNsigma = 12.0f;

// The stack's thresholds (from its means) and its images thresholded.
struct Thresholded {
  std::vector<uint32_t> thresholds;
  std::vector<uint32_t> zeroThreshold;
  std::vector<Image<uint16_t>> images;
};
Thresholded thresholded(int frames) {
  Thresholded t;
  t.images = stackImages(frames);
  ImageStack stack(t.images, 512, 512, "bench", 1, frames + 1);
  stack.calcnoise();
  t.thresholds = noiseThresholds(stack.mean, kNsigma);
  for (std::size_t p = 0; p < t.thresholds.size(); ++p)
    if (t.thresholds[p] == 0) t.zeroThreshold.push_back(static_cast<uint32_t>(p));
  for (Image<uint16_t>& image : t.images) applyThresholds(image.pixels, t.thresholds);
  return t;
}

double voxels(const std::vector<Image<uint16_t>>& images) {
  return static_cast<double>(images.size() * images.front().pixels.size());
}
benchmark::Counter perVoxel(double voxels) {
  return benchmark::Counter(
      voxels * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The threshold as the step applies it, image by image.
void BM_Threshold(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const std::vector<Image<uint16_t>> original = stackImages(frames);
  const Thresholded t = thresholded(frames);
  std::vector<Image<uint16_t>> images = original;
  for (auto _ : state) {
    state.PauseTiming();
    images = original;
    state.ResumeTiming();
    for (Image<uint16_t>& image : images) applyThresholds(image.pixels, t.thresholds);
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_voxel"] = perVoxel(voxels(images));
}
BENCHMARK(BM_Threshold)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

// The region count over thresholded images, as the step feeds it: each image just
// thresholded, still in the cache, so the ten images of the cycle are fed over and
// over rather than a stack that outgrows the cache.
void BM_RegionSearch(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const Thresholded t = thresholded(frames);
  uint16_t regions = 0;
  for (auto _ : state) {
    RegionCounter counter(512 + 4, std::size_t{516} * 516, t.zeroThreshold);
    for (int z = 0; z < frames; ++z) counter.add(t.images[static_cast<std::size_t>(z % 10)].pixels);
    regions = counter.count();
  }
  state.counters["regions"] = regions;
  state.counters["ns_per_voxel"] = perVoxel(voxels(t.images));
}
BENCHMARK(BM_RegionSearch)
    ->Arg(10)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond);

// The depth-first search of the held stack on the same images, for comparison.
void BM_HeldRegionSearch(benchmark::State& state) {
  const SilentOutput silent;
  const int frames = static_cast<int>(state.range(0));
  HeldStack stack(stackImages(frames), 512, 512, "bench", 1, frames + 1);
  stack.calcnoise();
  std::vector<uint8_t> zeroed(stack.labels.size());
  stack.applyThreshold(kNsigma, zeroed);
  for (auto _ : state) {
    state.PauseTiming();
    std::fill(stack.labels.begin(), stack.labels.end(), 0);
    stack.regions.clear();
    state.ResumeTiming();
    stack.findRegions(zeroed);
  }
  state.counters["regions"] = static_cast<double>(stack.regions.size());
  state.counters["ns_per_voxel"] = perVoxel(voxels(stack.images));
}
BENCHMARK(BM_HeldRegionSearch)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

// The memory settings of vexlar's main, so that per-frame buffers come from warm
// heap memory as they do in the program.
int main(int argc, char** argv) {
  tuneMemoryForFrames();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
