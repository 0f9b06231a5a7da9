// SPDX-License-Identifier: BSD-3-Clause
#include "series/frame_series.h"

#include "cbf/cbf_writer.h"
#include "errors/exceptions.h"
#include "image/image.h"
#include "input/raw_frame.h"
#include "input/read_ahead.h"
#include "progress/progress.h"
#include "series/file_naming.h"

FrameSeries::FrameSeries(std::string dir_, std::string output_, std::string root_, uint16_t first_,
                         uint16_t last_, bool verbose_)
    : dir(std::move(dir_)),
      output(std::move(output_)),
      root(std::move(root_)),
      first(first_),
      last(last_),
      verbose(verbose_) {
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
}

std::string FrameSeries::inputFileName(uint16_t number) const {
  return dir + root + std::to_string(number) + ".bin";
}

uint32_t FrameSeries::run(uint16_t sum, int16_t longPixelDivisor) {
  return run(sum, longPixelDivisor, [this](uint16_t outputNumber, const Image<int32_t>& image) {
    writeCbf(numberedCbfName(output, outputNumber, last), image);
  });
}

uint32_t FrameSeries::run(uint16_t sum, int16_t longPixelDivisor, const GroupSink& sink) {
  std::vector<bool> converted(std::size_t{last} + 1, true);
  std::vector<uint16_t> maxX;
  std::vector<uint16_t> maxY;
  // Room for every frame the run can read, taken before the first frame: a list
  // that grew during the run would leave its old blocks between the frame buffers
  // and make the heap creep up by a frame's worth every time it doubled.
  const std::size_t framesToRead = (std::size_t{last} - first) / sum * sum + sum;
  maxX.reserve(framesToRead);
  maxY.reserve(framesToRead);

  // The last group may read frames past `last`.
  const auto lastRead =
      static_cast<uint32_t>(first + (std::size_t{last} - first) / sum * sum + sum - 1);
  ReadAheadWindow upcoming(
      [this](uint32_t n) { return inputFileName(static_cast<uint16_t>(n % 65536)); }, first,
      lastRead);
  Progress progress("frames", framesToRead);
  uint32_t groups = 0;
  for (uint32_t start = first; start <= last; start += sum) {
    try {
      convertGroup(start, sum, longPixelDivisor, upcoming, maxX, maxY, sink);
      ++groups;
    } catch (const myExcepts::FileMissing&) {
      converted[start] = false;
    } catch (const myExcepts::BadFrame&) {
      converted[start] = false;
    }
    progress.tick(start - first + sum);
  }
  progress.clear();
  if (verbose) report(maxX, maxY, converted, sum);
  return groups;
}

void FrameSeries::convertGroup(uint32_t start, uint16_t sum, int16_t longPixelDivisor,
                               ReadAheadWindow& upcoming, std::vector<uint16_t>& maxX,
                               std::vector<uint16_t>& maxY, const GroupSink& sink) {
  uint64_t maxIndex = 0;
  // `number` counts on past 65535 as the read-ahead does; file names wrap.
  const auto readFrame = [&](uint32_t number) {
    upcoming.read(number, verbose, maxIndex, frame_, ByteOrder::bigEndian);
    std::string name = inputFileName(static_cast<uint16_t>(number));
    width = frame_.width;
    height = frame_.height;
    return name;
  };
  // A frame's brightest pixel counts for the beam only once the frame is part of
  // its group image: a frame refused for its size is not.
  const auto recordBrightest = [&] {
    maxX.push_back(static_cast<uint16_t>(maxIndex % frame_.width));
    maxY.push_back(static_cast<uint16_t>(maxIndex / frame_.width));
  };

  // Members are expanded straight into the group image, which keeps its buffer; their
  // values stay in the file's byte order and are swapped as they are expanded.
  const std::string leadName = readFrame(start);
  const uint16_t leadWidth = frame_.width;
  const uint16_t leadHeight = frame_.height;
  group_.assignExpansion(frame_.values, frame_.width, frame_.height, longPixelDivisor,
                         frame_.order);
  recordBrightest();
  for (uint32_t e = 1; e < sum; ++e) {
    const std::string name = readFrame(start + e);
    requireSameSize(frame_, name, leadWidth, leadHeight, leadName);
    group_.addExpansion(frame_.values, frame_.width, frame_.height, longPixelDivisor, frame_.order);
    recordBrightest();
  }
  sink(static_cast<uint16_t>(first + (start - first) / sum), group_);
}
