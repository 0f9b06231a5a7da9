// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The order of the two bytes of each 16-bit read-out value held in memory. The raw
// read-out files are big-endian; a series keeps their values so and swaps each one
// as it is expanded, which saves a pass over every frame.
enum class ByteOrder { host, bigEndian };
