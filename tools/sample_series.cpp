// SPDX-License-Identifier: BSD-3-Clause
#include "sample_series.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include "random.h"

namespace {

// Makes noisy detector frames and stores them as raw files. sampleFrame first builds the expected
// counts from background, shadow and spots, then draws the noise. No spots are kept between
// frames: spotsBornIn recreates them from the seed and their birth frame, so neighbouring frames
// agree on a spot without shared state. Spots and noise use separate random streams, 1 and 2.
// writeRawFile packs values with rawFileBytes and passes them to writeFile.
struct Spot {
  double x, y;      // position in the frame it appears
  double vx, vy;    // drift per frame
  double peak;      // counts at the centre at full strength
  double sigma;     // width in pixels
  uint32_t born;    // first frame
  uint32_t frames;  // two to four
};

constexpr int kSpotsPerFrame = 12;

std::vector<Spot> spotsBornIn(const SampleSettings& s, uint32_t frame) {
  // The draws below form one sequence, so adding, removing or reordering one changes the spots of
  // every series made from the same seed.
  Random r(streamSeed(s.seed, frame, 1));
  std::vector<Spot> spots;
  // The same fractions as in sampleFrame; the two must agree for the spots to circle the centre of
  // the background.
  const double cx = s.width * 0.51;
  const double cy = s.height * 0.49;
  for (int i = 0; i < kSpotsPerFrame; ++i) {
    const double angle = r.uniform(0.0, 6.283185307179586);
    const double radius = r.uniform(40.0, 0.48 * std::min(s.width, s.height));
    Spot spot{};
    spot.x = cx + radius * std::cos(angle);
    spot.y = cy + radius * std::sin(angle);
    // Rotation moves spots sideways, a little faster far from the axis.
    spot.vx = -std::sin(angle) * radius * 0.002 + r.uniform(-0.1, 0.1);
    spot.vy = std::cos(angle) * radius * 0.002 + r.uniform(-0.1, 0.1);
    // Uniform in the logarithm, so weak spots outnumber strong ones: half lie below sqrt(60 *
    // 9000), about 735 counts.
    spot.peak = std::exp(r.uniform(std::log(60.0), std::log(9000.0)));
    spot.sigma = r.uniform(0.8, 1.6);
    spot.born = frame;
    spot.frames = 2 + static_cast<uint32_t>(r.next() % 3);
    spots.push_back(spot);
  }
  return spots;
}

}  // namespace

bool isLongReadoutLine(int index) {
  const int inBlock = index % 512;
  return inBlock == 255 || inBlock == 256;
}

std::vector<uint16_t> sampleFrame(const SampleSettings& s, uint32_t number) {
  const int w = s.width;
  const int h = s.height;
  // Expected counts per single 55 um pixel; the larger area of long pixels enters only when the
  // noise is drawn.
  std::vector<double> mean(static_cast<std::size_t>(w) * h);
  const double cx = w * 0.51;
  const double cy = h * 0.49;
  const double falloff = 0.16 * std::max(w, h);
  const double stopRadius = 0.035 * std::max(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double dx = x - cx;
      const double dy = y - cy;
      const double r2 = dx * dx + dy * dy;
      double m = 1.2 + 7.0 * std::exp(-r2 / (2.0 * falloff * falloff));
      // The beam stop and the arm holding it, running to the right-hand edge.
      const bool shadow = r2 < stopRadius * stopRadius || (dx > 0 && std::abs(dy) < 4.0);
      if (shadow) m = 0.05;
      mean[static_cast<std::size_t>(y) * w + x] = m;
    }
  }
  // Spots born in the last four frames may still be visible.
  for (uint32_t back = 0; back < 4; ++back) {
    // Keeps the unsigned `number - back` from wrapping: frame 1 looks at births in frames 1 and 0,
    // then stops.
    if (back > number) break;
    for (const Spot& spot : spotsBornIn(s, number - back)) {
      if (back >= spot.frames) continue;
      // Partiality: a spot rises and falls as it crosses the Ewald sphere.
      const double phase = (back + 0.5) / spot.frames;
      // A three-frame spot has phases 1/6, 1/2 and 5/6, hence strengths 0.5, 1 and 0.5.
      const double strength = std::sin(3.141592653589793 * phase);
      const double sx = spot.x + spot.vx * back;
      const double sy = spot.y + spot.vy * back;
      // At four sigma the Gaussian is down to exp(-8), about 0.0003, so even a peak of 9000 loses
      // only about 3 counts at the cut.
      const int reach = static_cast<int>(std::ceil(4.0 * spot.sigma));
      for (int y = static_cast<int>(sy) - reach; y <= static_cast<int>(sy) + reach; ++y) {
        if (y < 0 || y >= h) continue;
        for (int x = static_cast<int>(sx) - reach; x <= static_cast<int>(sx) + reach; ++x) {
          if (x < 0 || x >= w) continue;
          const double d2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
          mean[static_cast<std::size_t>(y) * w + x] +=
              spot.peak * strength * std::exp(-d2 / (2.0 * spot.sigma * spot.sigma));
        }
      }
    }
  }

  Random noise(streamSeed(s.seed, number, 2));
  std::vector<uint16_t> values(mean.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      // A long pixel is three pixels wide, a corner one three by three.
      const double area = (isLongReadoutLine(x) ? 3.0 : 1.0) * (isLongReadoutLine(y) ? 3.0 : 1.0);
      // The mean is scaled before the draw, since a sum of independent Poisson counts is itself
      // Poisson with the summed mean.
      const uint32_t counts = noise.poisson(mean[i] * area);
      // Capped before the cast; a count above 65535 would otherwise wrap to a small value.
      values[i] = static_cast<uint16_t>(std::min<uint32_t>(counts, kCounterMaximum));
    }
  }
  return values;
}

std::vector<unsigned char> rawFileBytes(const std::vector<uint16_t>& values, uint16_t width,
                                        uint16_t height) {
  std::vector<unsigned char> bytes(15 + values.size() * 2, 0);
  // Each size field has four bytes but the sizes only 16 bits, so the upper two stay 0. A height
  // of 512 gives bytes 2 and 0 here.
  bytes[9] = static_cast<unsigned char>(height >> 8);
  bytes[10] = static_cast<unsigned char>(height & 0xFF);
  bytes[13] = static_cast<unsigned char>(width >> 8);
  bytes[14] = static_cast<unsigned char>(width & 0xFF);
  for (std::size_t i = 0; i < values.size(); ++i) {
    bytes[15 + 2 * i] = static_cast<unsigned char>(values[i] >> 8);
    bytes[16 + 2 * i] = static_cast<unsigned char>(values[i] & 0xFF);
  }
  return bytes;
}

int writeFile(const std::string& path, const void* data, std::size_t size) {
  // Falls back to EIO because returning an errno of 0 would read as success.
  const auto failure = [] { return errno != 0 ? errno : EIO; };
  // Cleared so that an error left by an earlier call is not reported as this one's.
  errno = 0;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return failure();
  // Flushing brings out errors of buffered data while they can still be returned. On failure errno
  // is read before the unique_ptr closes the file.
  if (std::fwrite(data, 1, size, file.get()) != size || std::fflush(file.get()) != 0)
    return failure();
  // release() gives up ownership first, so the file is not closed a second time on return.
  if (std::fclose(file.release()) != 0) return failure();
  return 0;
}

int writeRawFile(const std::string& path, const std::vector<uint16_t>& values, uint16_t width,
                 uint16_t height) {
  const std::vector<unsigned char> bytes = rawFileBytes(values, width, height);
  return writeFile(path, bytes.data(), bytes.size());
}
