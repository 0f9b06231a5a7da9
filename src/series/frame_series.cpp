// SPDX-License-Identifier: BSD-3-Clause
#include "series/frame_series.h"

#include "cbf/cbf_writer.h"
#include "errors/exceptions.h"
#include "image/image.h"
#include "input/raw_frame.h"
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

void FrameSeries::run(uint16_t sum, int16_t longPixelDivisor) {
  std::vector<bool> converted(std::size_t{last} + 1, true);
  std::vector<uint16_t> maxX;
  std::vector<uint16_t> maxY;
  // Room for every frame the run can read, taken before the first frame: a list
  // that grew during the run would leave its old blocks between the frame buffers
  // and make the heap creep up by a frame's worth every time it doubled.
  const std::size_t framesToRead = (std::size_t{last} - first) / sum * sum + sum;
  maxX.reserve(framesToRead);
  maxY.reserve(framesToRead);

  for (uint32_t start = first; start <= last; start += sum) {
    try {
      convertGroup(start, sum, longPixelDivisor, maxX, maxY);
    } catch (const myExcepts::FileMissing&) {
      converted[start] = false;
    } catch (const myExcepts::BadFrame&) {
      converted[start] = false;
    }
  }
  if (verbose) report(maxX, maxY, converted, sum);
}

void FrameSeries::convertGroup(uint32_t start, uint16_t sum, int16_t longPixelDivisor,
                               std::vector<uint16_t>& maxX, std::vector<uint16_t>& maxY) {
  struct Read {
    RawFrame frame;
    std::string name;
    uint64_t maxIndex = 0;
  };
  const auto readFrame = [&](uint32_t number) {
    Read read;
    read.name = inputFileName(static_cast<uint16_t>(number));
    read.frame = readRawFrame(read.name, verbose, read.maxIndex);
    width = read.frame.width;
    height = read.frame.height;
    return read;
  };
  // A frame's brightest pixel counts for the beam only once the frame is part of
  // its group image: a frame refused for its size is not.
  const auto recordBrightest = [&](const Read& read) {
    maxX.push_back(static_cast<uint16_t>(read.maxIndex % read.frame.width));
    maxY.push_back(static_cast<uint16_t>(read.maxIndex / read.frame.width));
  };

  const Read lead = readFrame(start);
  Image<int32_t> group(lead.frame.values, lead.frame.width, lead.frame.height, longPixelDivisor);
  recordBrightest(lead);
  for (uint32_t e = 1; e < sum; ++e) {
    const Read member = readFrame((start + e) % 65536);
    requireSameSize(member.frame, member.name, lead.frame.width, lead.frame.height, lead.name);
    Image<int32_t>(member.frame.values, member.frame.width, member.frame.height, longPixelDivisor)
        .addTo(group);
    recordBrightest(member);
  }
  writeCbf(numberedCbfName(output, static_cast<uint16_t>(first + (start - first) / sum), last),
           group);
}
