// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

// Frames compressed into their chunks on a few worker threads while the caller reads
// and expands the next frames, and written in the order they came by the caller's
// thread alone (HDF5 is not thread-safe; one thread calls it). Each chunk depends only
// on its frame, and the chunks reach the file in frame order, as from one thread, so
// the file is the same byte for byte whatever the number of workers. At most
// kFramesPerWorker frames per worker are in flight, each its pixels and its chunk:
// memory stays a few frames per worker however long the series.
class ChunkPipeline {
 public:
  // Writes the chunk of frame `index`'s `pixels` at the start of `chunk` and returns
  // its length; `scratch` is its own to reuse. Called on a worker, one frame at a
  // time a worker; what it stores of frame `index` elsewhere is seen by the caller's
  // thread once finish() returned.
  using Compress =
      std::function<std::size_t(uint32_t index, std::span<const int32_t> pixels,
                                std::vector<char>& chunk, std::vector<unsigned char>& scratch)>;
  // Stores the chunk of frame `index`; called only on the thread that calls submit
  // and finish.
  using Write = std::function<void(uint32_t index, std::span<const char> chunk)>;

  static constexpr unsigned kFramesPerWorker = 2;
  static constexpr unsigned kMaxWorkers = 3;

  // Starts `workers` threads (none: submit compresses and writes each frame itself).
  // The workers hold back the ending signals (InterruptsHeld), so that the main
  // thread handles them. Throws std::system_error when a thread cannot be started.
  ChunkPipeline(unsigned workers, Compress compress, Write write);
  // Stops the workers once their current frame is done; frames not yet written are
  // dropped.
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  // Hands frame `index` to a worker, taking `pixels` and leaving in their place the
  // buffer of a frame written earlier (empty the first times; with no workers,
  // `pixels` stay), after writing every earlier frame already compressed; when all frames in flight
  // are still being compressed, waits for the oldest and writes it first. Rethrows, here, what
  // `compress` threw for an earlier frame when that frame's turn to be written comes, and lets what
  // `write` throws through; the pipeline stays destructible either way.
  void submit(uint32_t index, std::vector<int32_t>& pixels);

  // Waits for every frame submitted and writes them in order; throws as submit does.
  void finish();

  // The workers for this process: one fewer than the processors it may run on, at
  // most kMaxWorkers; 0 on one processor.
  static unsigned defaultWorkers();

 private:
  enum class State { free, queued, done };
  struct Slot {
    State state = State::free;
    uint32_t index = 0;
    std::vector<int32_t> pixels;
    std::vector<char> chunk;
    std::vector<unsigned char> scratch;
    std::size_t bytes = 0;
    std::exception_ptr failure;
  };

  void work();
  // Tells the workers to stop once their current frame is done.
  void stop();
  // Waits for the oldest frame in flight, takes it off and writes it (or rethrows).
  void writeOldest();
  bool oldestDone() const { return slots_[head_].state == State::done; }

  Compress compress_;
  Write write_;
  std::vector<Slot> slots_;
  std::size_t head_ = 0;      // the oldest frame in flight
  std::size_t inFlight_ = 0;  // frames submitted and not yet written
  std::mutex mutex_;
  std::condition_variable queued_;  // a slot queued, or stopping_ set
  std::condition_variable done_;    // a slot compressed
  std::deque<std::size_t> queue_;   // slots waiting for a worker, oldest first
  bool stopping_ = false;
  // Last, so that they are joined (after stop()) before the slots and the lock go.
  std::vector<std::jthread> workers_;
};
