// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// The bytes of one case of tests/experiment/description_cases.json: `base` changed as
// the case says (delete, set, repeat, nest, pad; written as compact JSON; replace,
// prefix, suffix; latin1), or the case's text alone. The table's "about" says what each change
// does; tests/python/description/test_description_rules.py builds the same bytes in Python.
std::string descriptionCaseText(const nlohmann::json& base, const nlohmann::json& entry);
