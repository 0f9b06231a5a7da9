// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <cstdint>

// vexlar-nxmx's input path driven by arbitrary bytes (see entries.h): the bytes are
// an experiment description, read; when accepted, it must keep every rule
// (description_invariants.h), and its untrusted regions are masked
// on a 64 x 64 image and its scan angles formed for a few frames.
int fuzzExperiment(const uint8_t* data, size_t size);
