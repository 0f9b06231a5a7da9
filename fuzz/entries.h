// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The program's input paths, driven by arbitrary bytes. Each returns normally for
// every input the program rejects cleanly; a crash, leak or sanitizer report is a
// finding. Shared by the libFuzzer targets and the regression test.

// Bytes 0-1 pick the long-pixel divisor; the rest is a raw read-out file, which is
// read, expanded into both pixel types and summed with itself.
int fuzzRawFrame(const uint8_t* data, size_t size);

// The bytes are a TIFF file, read and expanded.
int fuzzTiffFrame(const uint8_t* data, size_t size);

// The bytes, split at NUL bytes, are the arguments of a command line.
int fuzzCommandLine(const uint8_t* data, size_t size);

// Bytes 0-1 pick the width and height (1 to 128), byte 2 how steep the values are;
// the rest, four bytes a pixel (repeated to fill the image), are the pixels of an
// image written with writeCbf through the real CBFlib calls into a scratch folder.
int fuzzCbfWriter(const uint8_t* data, size_t size);

// Writes the bytes into this process's scratch file and returns its name, for the
// entry points whose readers take file names.
const std::string& scratchFileWith(const uint8_t* data, size_t size);

// Sends the readers' lines to /dev/null and silences libtiff, for speed.
void quietFuzzOutput();
