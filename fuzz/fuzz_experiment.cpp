// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer target; see nxmx_entries.h: whatever the reader accepts must keep the
// rules of a valid description, stated by hand in description_invariants.cpp.
#include "entries.h"
#include "nxmx_entries.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietFuzzOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzExperiment(data, size);
}
