// SPDX-License-Identifier: BSD-3-Clause
#include "description_cases.h"

#include <cctype>
#include <sstream>
#include <vector>

namespace {

using nlohmann::json;

// Splits at the dots, so "detector.untrusted.3" gives three names. An empty path gives none, and
// parentOf needs at least one for its leaf.
std::vector<std::string> parts(const std::string& path) {
  std::vector<std::string> names;
  std::istringstream in(path);
  for (std::string name; std::getline(in, name, '.');) names.push_back(name);
  return names;
}

// Looks at the first character alone: any name that begins with a digit is taken as an array
// index, never as an object key.
bool isIndex(const std::string& name) {
  return !name.empty() && std::isdigit(static_cast<unsigned char>(name[0]));
}

// The value that holds the last part of `path`, and that part.
json& parentOf(json& root, const std::string& path, std::string& leaf) {
  std::vector<std::string> names = parts(path);
  leaf = names.back();
  names.pop_back();
  json* node = &root;
  // at() throws on an absent key or index, so only the last part of a path may be new.
  for (const std::string& name : names)
    node = isIndex(name) ? &node->at(std::stoul(name)) : &node->at(name);
  return *node;
}

// An object key is created or overwritten, but an array element must already exist: at() does not
// grow the array.
void put(json& root, const std::string& path, json value) {
  std::string leaf;
  json& parent = parentOf(root, path, leaf);
  if (isIndex(leaf))
    parent.at(std::stoul(leaf)) = std::move(value);
  else
    parent[leaf] = std::move(value);
}

// UTF-8 text of code points below 256 as Latin-1: one byte each.
std::string latin1(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's low two bits are the top bits of the code point: C3 A9 gives 0xC0 | 0x29 =
    // 0xE9. The ++i consumes the second byte.
    if (c == 0xC2 || c == 0xC3)
      bytes +=
          static_cast<char>(((c & 0x03u) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3Fu));
    else
      bytes += static_cast<char>(c);
  }
  return bytes;
}

}  // namespace

std::string descriptionCaseText(const nlohmann::json& base, const nlohmann::json& entry) {
  if (entry.contains("text")) {
    const json& text = entry.at("text");
    if (text.is_string()) return text.get<std::string>();
    std::string joined;
    // Each piece is a string and its count: [["ab", 2], ["c", 1]] gives "ababc".
    for (const json& piece : text)
      for (int i = 0; i < piece[1].get<int>(); ++i) joined += piece[0].get<std::string>();
    return joined;
  }
  const auto change = [&entry](const char* key) {
    return entry.contains(key) ? entry.at(key) : json::object();
  };
  json d = base;
  const json deleted = entry.value("delete", json::array());
  for (const json& path : deleted) {
    std::string leaf;
    parentOf(d, path.get<std::string>(), leaf).erase(leaf);
  }
  // items() refers to the json it is called on, so these are named values that outlive their
  // loops.
  const json set = change("set"), repeats = change("repeat"), nests = change("nest"),
             pads = change("pad"), replaced = entry.value("replace", json::array());
  for (const auto& [path, value] : set.items()) put(d, path, value);
  for (const auto& [path, repeat] : repeats.items())
    put(d, path, json(std::vector<json>(repeat.at("count").get<std::size_t>(), repeat.at("item"))));
  for (const auto& [path, depth] : nests.items()) {
    json nested = json::array();
    // Depth counts the brackets: 3 runs the loop twice, from [] to [[]] to [[[]]].
    for (int i = 1; i < depth.get<int>(); ++i) nested = json::array({nested});
    put(d, path, nested);
  }
  for (const auto& [path, length] : pads.items())
    put(d, path, std::string(length.get<std::size_t>(), 'x'));
  std::string text = d.dump();
  for (const json& pair : replaced) {
    // Replaces the first match only, in the compact text as earlier pairs left it. Absent text
    // makes replace() throw.
    const std::string from = pair[0];
    text.replace(text.find(from), from.size(), pair[1].get<std::string>());
  }
  text = entry.value("prefix", std::string()) + text + entry.value("suffix", std::string());
  // Converted last, so the prefix and suffix become Latin-1 too.
  return entry.value("latin1", false) ? latin1(text) : text;
}
