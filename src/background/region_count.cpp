// SPDX-License-Identifier: BSD-3-Clause
#include "background/region_count.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// The distances to the neighbours before a voxel: the negative ones of the 26
// offsets of the 3 x 3 x 3 neighbourhood, taken as they are (on a grid of one row or
// one column some coincide or vanish).
std::vector<uint64_t> distancesBehind(int64_t w, int64_t p) {
  // On a grid 4 wide with 12 positions the distances kept are 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15,
  // 16 and 17. With w = 1, -w + 1 is 0 and drops out, and -w repeats -1.
  const int64_t offsets[] = {
      -1, 1,      -w - 1,     -w,     -w + 1,     w - 1,      w,      w + 1,      -p - 1,
      -p, -p + 1, -p - w - 1, -p - w, -p - w + 1, -p + w - 1, -p + w, -p + w + 1, p - 1,
      p,  p + 1,  p - w - 1,  p - w,  p - w + 1,  p + w - 1,  p + w,  p + w + 1};
  std::vector<uint64_t> behind;
  for (const int64_t o : offsets)
    if (o < 0) behind.push_back(static_cast<uint64_t>(-o));
  // Increasing order lets join stop at the first distance that would pass the start of the stack.
  std::sort(behind.begin(), behind.end());
  behind.erase(std::unique(behind.begin(), behind.end()), behind.end());
  return behind;
}

}  // namespace

RegionCounter::RegionCounter(int64_t gridWidth, int64_t positions,
                             std::vector<uint32_t> zeroThreshold, std::size_t compactAbove)
    : gridWidth_(gridWidth),
      positions_(positions),
      zeroThreshold_(std::move(zeroThreshold)),
      components_(1),
      compactFloor_(compactAbove),
      compactAbove_(compactAbove) {
  // An empty grid leaves the ring unallocated; add tests positions_ before it touches the ring.
  if (positions_ <= 0) return;
  behind_ = distancesBehind(gridWidth, positions_);
  const uint64_t farthest = behind_.empty() ? 0 : behind_.back();
  const auto p = static_cast<uint64_t>(positions_);
  // This rounds up to whole images: 17 back over 12 positions gives (17 + 11) / 12 = 2, because
  // the first voxel of an image reaches past the whole image before it.
  reach_ = static_cast<uint32_t>(std::max<uint64_t>(1, (farthest + p - 1) / p));
  // The images still in reach and the one being added share the ring without overlap.
  const std::size_t ring = std::bit_ceil(std::max<std::size_t>(64, (reach_ + 1) * p));
  // The size is a power of two, so a mask can replace the modulo, and at least 64, so it fills
  // whole words of bits. For 12 positions and a reach of 2, 36 is raised to 64 and the mask is 63.
  ring_.assign(ring, 0);
  writtenBits_.assign(ring / 64, 0);
  ringMask_ = ring - 1;
  written_.resize(reach_ + 1);
  touched_.resize(reach_ + 1);
}

uint16_t RegionCounter::count() const {
  const uint64_t total = zeroSurvivors_ + static_cast<uint64_t>(regions_);
  // The clamp comes before the narrowing, which would turn 65536 into 0.
  return static_cast<uint16_t>(std::min<uint64_t>(total, kMaxRegions));
}

void RegionCounter::add(std::span<const uint16_t> image) {
  if (capReached()) return;
  if (positions_ > 0) {
    const uint64_t base = uint64_t{images_} * static_cast<uint64_t>(positions_);
    // The value-0 survivors are written before any nonzero voxel is joined, so that join finds
    // those lying before it in the same image.
    for (const uint32_t p : zeroThreshold_) {
      if (image[p] != 0) continue;
      write(base + p, kZeroSurvivor);
      ++zeroSurvivors_;
    }
    // Almost every voxel is background that the threshold zeroed: eight values at a
    // time are passed over, and the survivors listed first, so that the labels of
    // their neighbours in the image before, long out of the nearer caches, can be
    // fetched a few survivors ahead.
    const uint16_t* values = image.data();
    const auto positions = static_cast<std::size_t>(positions_);
    survivors_.clear();
    std::size_t p = 0;
    for (; p + 8 <= positions; p += 8) {
      uint64_t low = 0;
      uint64_t high = 0;
      std::memcpy(&low, values + p, sizeof low);
      std::memcpy(&high, values + p + 4, sizeof high);
      // Two 8-byte loads cover eight 16-bit values, and one test skips them all when they are 0.
      if ((low | high) == 0) continue;
      for (std::size_t k = p; k < p + 8; ++k)
        if (values[k] != 0) survivors_.push_back(base + k);
    }
    for (; p < positions; ++p)
      if (values[p] != 0) survivors_.push_back(base + p);
    constexpr std::size_t kAhead = 8;
    const uint64_t previous = static_cast<uint64_t>(positions_);
    // The list is in increasing voxel order, as join needs: it looks only backwards, so earlier
    // neighbours must already have their labels.
    for (std::size_t i = 0; i < survivors_.size(); ++i) {
      if (i + kAhead < survivors_.size() && survivors_[i + kAhead] >= previous) {
        const uint64_t above = survivors_[i + kAhead] - previous;
        // A row offset may wrap below zero near the start of the stack, but the mask still gives a
        // valid slot, and a prefetch changes no result.
        for (const int64_t row : {-gridWidth_, int64_t{0}, gridWidth_})
          __builtin_prefetch(&ring_[slotOf(above + static_cast<uint64_t>(row))]);
      }
      join(survivors_[i]);
    }
    // With a reach of 2, image 3 is retired after image 5. This also empties its lists for image
    // 6, which shares index 0 with it, as 6 % 3 = 3 % 3.
    if (images_ >= reach_) retireImage(images_ - reach_);
  }
  ++images_;
  if (components_.size() > compactAbove_) compact();
}

void RegionCounter::join(uint64_t voxel) {
  uint32_t root = 0;
  uint64_t zeroNeighbour = kNone;
  for (const uint64_t d : behind_) {
    if (d > voxel) break;
    const std::size_t slot = slotOf(voxel - d);
    if (!isWritten(slot)) continue;
    const uint32_t label = ring_[slot];
    if (label == kZeroSurvivor) {
      zeroNeighbour = std::min(zeroNeighbour, voxel - d);
      continue;
    }
    const uint32_t r = find(label);
    if (root == 0) {
      root = r;
    } else if (r != root) {
      root = unite(root, r);
    }
  }
  if (root == 0) {
    root = static_cast<uint32_t>(components_.size());
    components_.push_back({root, images_, voxel, zeroNeighbour});
    regions_ += isRegion(components_.back()) ? 1 : 0;
    // A new component already has the current image as its lastImage, so touch would skip it; it
    // is listed here instead.
    touched_[images_ % touched_.size()].push_back(root);
  } else {
    Component& c = components_[root];
    // A later voxel can still absorb a region. On the 4 x 3 grid, voxel 32 joins a component
    // starting at 20 and touches a value-0 survivor at 15: 15 < 20, so regions_ drops by one. A
    // survivor at 25 would leave it a region.
    if (zeroNeighbour < c.firstZeroNeighbour) {
      regions_ -= isRegion(c) ? 1 : 0;
      c.firstZeroNeighbour = zeroNeighbour;
      regions_ += isRegion(c) ? 1 : 0;
    }
    touch(root);
  }
  write(voxel, root);
}

uint32_t RegionCounter::find(uint32_t label) {
  while (components_[label].parent != label) {
    Component& c = components_[label];
    // Each step points a label at its grandparent, which shortens later searches: in the chain 7,
    // 5, 2, label 7 is linked straight to 2.
    c.parent = components_[c.parent].parent;
    label = c.parent;
  }
  return label;
}

uint32_t RegionCounter::unite(uint32_t a, uint32_t b) {
  if (b < a) std::swap(a, b);
  Component& keep = components_[a];
  Component& gone = components_[b];
  // Both parts are taken out of the count before the merged one is put back, so a and b must be
  // different roots. lastImage is not merged here; join calls touch on the result afterwards.
  regions_ -= (isRegion(keep) ? 1 : 0) + (isRegion(gone) ? 1 : 0);
  keep.firstVoxel = std::min(keep.firstVoxel, gone.firstVoxel);
  keep.firstZeroNeighbour = std::min(keep.firstZeroNeighbour, gone.firstZeroNeighbour);
  gone.parent = a;
  regions_ += isRegion(keep) ? 1 : 0;
  return a;
}

void RegionCounter::touch(uint32_t root) {
  Component& c = components_[root];
  // Listing a root once per image keeps retireImage from counting it twice.
  if (c.lastImage == images_) return;
  c.lastImage = images_;
  touched_[images_ % touched_.size()].push_back(root);
}

void RegionCounter::write(uint64_t voxel, uint32_t label) {
  const std::size_t slot = slotOf(voxel);
  ring_[slot] = label;
  writtenBits_[slot / 64] |= uint64_t{1} << (slot % 64);
  written_[images_ % written_.size()].push_back(slot);
}

void RegionCounter::retireImage(uint32_t image) {
  std::vector<std::size_t>& slots = written_[image % written_.size()];
  // Clearing the bits is enough to make the slots read as background; the old labels stay in the
  // ring until overwritten.
  for (const std::size_t s : slots) writtenBits_[s / 64] &= ~(uint64_t{1} << (s % 64));
  slots.clear();
  std::vector<uint32_t>& roots = touched_[image % touched_.size()];
  for (const uint32_t r : roots) {
    const Component& c = components_[r];
    // Roots that were merged away or seen again in a later image are passed over; the latter are
    // counted when that later image retires.
    if (c.parent == r && c.lastImage == image && isRegion(c)) ++finalRegions_;
  }
  roots.clear();
}

void RegionCounter::compact() {
  // Only the components with a voxel in an image still in reach can change; they
  // get labels 1, 2, ... afresh, and every other entry goes.
  std::vector<uint32_t> renamed(components_.size(), 0);
  std::vector<Component> kept(1);
  for (const std::vector<std::size_t>& slots : written_)
    for (const std::size_t s : slots) {
      const uint32_t label = ring_[s];
      if (label == kZeroSurvivor) continue;
      const uint32_t r = find(label);
      if (renamed[r] == 0) {
        renamed[r] = static_cast<uint32_t>(kept.size());
        kept.push_back(components_[r]);
        // The copied parent is an old label, so the entry must be made its own root under the new
        // number.
        kept.back().parent = renamed[r];
      }
      ring_[s] = renamed[r];
    }
  // These lists still hold old labels, so they are rebuilt from lastImage. The counts need no
  // change, because dropped regions were added to finalRegions_ when their last image retired.
  for (std::vector<uint32_t>& roots : touched_) roots.clear();
  for (uint32_t label = 1; label < kept.size(); ++label)
    touched_[kept[label].lastImage % touched_.size()].push_back(label);
  components_ = std::move(kept);
  // Doubling keeps a large live table from being compacted after every image: 200,000 entries kept
  // under the default floor of 262,144 set the next limit to 400,000.
  compactAbove_ = std::max(compactFloor_, 2 * components_.size());
}
