// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "input/raw_frame.h"

// What a frame read from a file was: the file (device and inode), its size and
// times, and a checksum of the values read. A step that reads a file more than once
// compares these to be sure it reads the same frame each time; the checksum covers
// a rewrite within one tick of a coarse file-system clock, or with its times set
// back.
struct FrameIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  uint64_t checksum = 0;
};

// The identity of `frame`, just read from `fileName`: the file's status now and the
// checksum of the frame's size and values. A file that can no longer be stat-ed has
// device, inode, size and times of 0.
FrameIdentity identifyFrame(const std::string& fileName, const RawFrame& frame);

// Whether two file times are the same to the nanosecond.
bool sameTime(const timespec& a, const timespec& b);

// Whether two identities name the same file with the same size and times.
bool sameFile(const FrameIdentity& a, const FrameIdentity& b);

// A 64-bit checksum of the frame's width, height and values as they are held.
uint64_t frameChecksum(const RawFrame& frame);
