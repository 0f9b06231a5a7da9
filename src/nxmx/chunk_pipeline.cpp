// SPDX-License-Identifier: BSD-3-Clause
#include "nxmx/chunk_pipeline.h"

#include <sched.h>

#include <algorithm>
#include <utility>

#include "output/pending_file.h"

// Frames go round a ring of slots: submit fills the one after the newest, work compresses it
// outside the lock, and writeOldest empties the one at head_, so the ring alone fixes the order of
// writing. mutex_ guards the queue, the slots' states and stopping_. A slot's buffers need no
// lock, since a state change under mutex_ hands them from one thread to the other.
ChunkPipeline::ChunkPipeline(unsigned workers, Compress compress, Write write)
    : compress_(std::move(compress)),
      write_(std::move(write)),
      slots_(std::max(1u, workers * kFramesPerWorker)) {
  const InterruptsHeld held;
  workers_.reserve(workers);
  try {
    for (unsigned w = 0; w < workers; ++w) workers_.emplace_back([this] { work(); });
  } catch (...) {
    // The threads started are joined as workers_ goes.
    stop();
    throw;
  }
}

ChunkPipeline::~ChunkPipeline() {
  stop();
}

void ChunkPipeline::stop() {
  const std::lock_guard lock(mutex_);
  stopping_ = true;
  queued_.notify_all();
}

unsigned ChunkPipeline::defaultWorkers() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  const int count = CPU_COUNT(&cpus);
  // With 8 processors this gives min(3, 7) = 3, with 2 it gives 1.
  return count <= 1 ? 0 : std::min(kMaxWorkers, static_cast<unsigned>(count - 1));
}

void ChunkPipeline::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Slot& slot = slots_[queue_.front()];
    queue_.pop_front();
    lock.unlock();
    try {
      slot.bytes = compress_(slot.index, slot.pixels, slot.chunk, slot.scratch);
    } catch (...) {
      // An exception leaving the thread would end the program, so it waits in the slot for
      // writeOldest.
      slot.failure = std::current_exception();
    }
    lock.lock();
    slot.state = State::done;
    done_.notify_all();
  }
}

void ChunkPipeline::writeOldest() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return oldestDone(); });
  Slot& slot = slots_[head_];
  // The slot leaves the ring before anything can throw, so a failed frame is not met again.
  slot.state = State::free;
  head_ = (head_ + 1) % slots_.size();
  --inFlight_;
  lock.unlock();
  // Only this thread hands the slot out again, so it stays as it is while written.
  if (slot.failure) std::rethrow_exception(std::exchange(slot.failure, nullptr));
  write_(slot.index, std::span<const char>(slot.chunk.data(), slot.bytes));
}

void ChunkPipeline::submit(uint32_t index, std::vector<int32_t>& pixels) {
  if (workers_.empty()) {
    Slot& slot = slots_.front();
    slot.bytes = compress_(index, pixels, slot.chunk, slot.scratch);
    write_(index, std::span<const char>(slot.chunk.data(), slot.bytes));
    return;
  }
  while (inFlight_ > 0) {
    {
      const std::lock_guard lock(mutex_);
      if (inFlight_ < slots_.size() && !oldestDone()) break;
    }
    writeOldest();
  }
  // With 6 slots, head_ 4 and 3 in flight, this is (4 + 3) % 6 = 1.
  const std::size_t next = (head_ + inFlight_) % slots_.size();
  Slot& slot = slots_[next];
  slot.index = index;
  // No worker knows of the slot until its number is queued below.
  slot.pixels.swap(pixels);
  {
    const std::lock_guard lock(mutex_);
    slot.state = State::queued;
    queue_.push_back(next);
    ++inFlight_;
    queued_.notify_one();
  }
}

void ChunkPipeline::finish() {
  while (inFlight_ > 0) writeOldest();
}
