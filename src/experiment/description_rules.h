// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// What makes an experiment description valid: the rules of
// python/vexlar/description/rules.json, embedded here when vexlar-nxmx is built,
// the one statement of them that the Python readers enforce too, with the same words
// for the same fault. Every function below that finds a fault prints
// "*** Error: Experiment description FILE: REASON" and throws BadDescription.

// Prints the error line for `reason` and throws BadDescription("FILE: REASON").
[[noreturn]] void refuseDescription(const std::string& fileName, const std::string& reason);

// The rules, parsed once.
const nlohmann::json& descriptionRules();

// The bytes of the description file `fileName`: opened without blocking, refused when
// it cannot be opened or read, is not a regular file (a directory, a FIFO, a device)
// or holds more than the rules' limits.bytes.
std::string readDescriptionFile(const std::string& fileName);

// The JSON value of a description's bytes: one UTF-8 byte order mark skipped (a
// second is refused), nesting of lists and objects at most limits.depth deep
// (counted before parsing), each key once in every object, numbers that fit a
// double, nothing after the value but blanks (a NUL byte included). Refuses anything
// else.
nlohmann::json parseDescription(const std::string& fileName, const std::string& bytes);

// Checks `root` against the rules' keys in order and fills in the defaults of absent
// optional keys; refuses, naming the first key that breaks a rule.
void checkDescription(const std::string& fileName, nlohmann::json& root);

// The deepest nesting of lists and objects in `bytes`, counting brackets outside
// strings (a string runs from a quote to the next unescaped quote or the end).
int nestingDepth(const std::string& bytes);
