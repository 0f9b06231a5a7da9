// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <string>

// Output names are numbered with leading zeros up to the width of the larger of
// `number` and `spacer` (the run's last frame number), so that all files of one
// run sort in order: output "out", spacer 100, number 7 -> "out_007.cbf". No "_"
// is added when `output` already ends in one.
// Throws Usage("Spacer must be > 0") when spacer is 0.
std::string numberedCbfName(const std::string& output, uint16_t number, uint16_t spacer);

// As numberedCbfName with "denoised_" before the number: "out_denoised_03.cbf".
std::string denoisedCbfName(const std::string& output, uint16_t number, uint16_t spacer);

// The raw file of a frame in the background stack: "frame_value_" + number + ".bin",
// never padded. The stack puts its directory in front, with no separator added.
std::string stackFileName(uint16_t number);
