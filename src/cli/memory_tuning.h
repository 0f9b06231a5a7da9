// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Sets up the process's memory for converting frame after frame; call once, first
// thing in main. Every frame allocates a few buffers of about 1 MB, in vexlar and in
// CBFlib. Above glibc's default threshold each would be a fresh mmap whose pages
// fault in again, so the thresholds are raised and freed memory stays in the heap,
// where warm pages are reused for thousands of frames at a fixed cost of a few MB.
// And the start of the heap is offered for transparent huge pages, so that a fresh
// process faults its frame buffers in 2 MiB at a time instead of 4 KiB (a one-frame
// run would otherwise spend more time in page faults than in converting); where huge
// pages are off this changes nothing.
void tuneMemoryForFrames();
