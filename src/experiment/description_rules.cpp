// SPDX-License-Identifier: BSD-3-Clause
#include "experiment/description_rules.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "errors/exceptions.h"
#include "experiment/description_rules_text.h"
#include "image/quad_geometry.h"
#include "input/file_descriptor.h"

namespace {

using nlohmann::json;

// Turns a description file into a checked JSON tree. The bytes are read under a size limit,
// screened for nesting depth, encoding and repeated keys while they become JSON, and then held
// against a table of rules embedded as JSON. A Checker walks that table in order and remembers
// each value it accepts, because later rules may take bounds or defaults from earlier keys; the
// order of the table therefore matters. Faults in the description end in refuseDescription, which
// does not return.
constexpr char kByteOrderMark[] = "\xef\xbb\xbf";
// One CBF image holds at most this many pixels once widened.
constexpr double kMaxImagePixels = 2147483647;

// Frees only what regcomp allocated inside the regex_t; the object itself lives on the stack in
// matchesWhole and must not be deleted.
struct RegexFree {
  void operator()(regex_t* compiled) const { regfree(compiled); }
};

// True when all of `text` (which holds no NUL) matches `pattern`, as Python's
// re.fullmatch has it. The rules' patterns keep to what POSIX extended expressions and
// Python's re read alike (bracket expressions, +, *, literals).
bool matchesWhole(const std::string& text, const std::string& pattern) {
  regex_t compiled;
  // The parentheses make both anchors apply to the whole pattern: "a|b" becomes "^(a|b)$", whereas
  // "^a|b$" would also accept "ax".
  if (regcomp(&compiled, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
    throw std::logic_error("the description's rules hold a bad pattern: " + pattern);
  // Takes ownership only after regcomp succeeded, since a failed compilation leaves nothing to
  // free.
  const std::unique_ptr<regex_t, RegexFree> owned(&compiled);
  return regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
}

std::size_t limit(const char* name) {
  return descriptionRules().at("limits").at(name).get<std::size_t>();
}

// A number as both readers print it in a message: integers in full, else %g.
std::string numberText(double value) {
  // The bound of 1e15 keeps the cast inside int64_t: 512.0 prints as "512", while 0.055 and very
  // large values go through %g.
  if (std::floor(value) == value && std::fabs(value) < 1e15)
    return std::to_string(static_cast<int64_t>(value));
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A key seen twice in one object, thrown from the parser's callback when the object
// closes (where the Python reader's object hook sees it too).
struct KeyTwice {
  std::string key;
};

// One description's check: the values of the keys checked so far, by name.
class Checker {
 public:
  // Keeps references to both arguments, so they must outlive the checker; defaults are written
  // straight into `root`.
  Checker(const std::string& fileName, json& root) : fileName_(fileName), root_(root) {}

  // Splits the rule's name at its last dot: "frames.readout" looks for "readout" inside the root's
  // "frames". The parent must already be known to be an object, so its own rule has to come first
  // in the table.
  void key(const json& rule) {
    const std::string name = rule.at("key");
    const std::size_t dot = name.rfind('.');
    json& parent = dot == std::string::npos ? root_ : root_.at(name.substr(0, dot));
    const std::string leaf = dot == std::string::npos ? name : name.substr(dot + 1);
    if (!parent.contains(leaf)) {
      if (!rule.contains("default")) fail(name, "missing");
      const json& given = rule.at("default");
      // A null default marks a key that may stay absent: nothing is added to the tree or to
      // values_.
      if (given.is_null()) return;
      // An object default is computed from an earlier key and cut to a whole number: {"of": K,
      // "times": 3} gives 12 when K holds 4. Defaults are stored without being checked against the
      // rule.
      parent[leaf] = given.is_object() ? json(static_cast<int64_t>(bound(given))) : given;
      // The pointer stays valid while more defaults are added, because nlohmann::json keeps its
      // objects in a std::map, whose elements do not move on insertion.
      values_[name] = &parent[leaf];
      return;
    }
    const json& value = parent.at(leaf);
    // Regions get their own walk so that a message can name the entry at fault. For other types,
    // `holds` must pass before `extra`, which indexes and converts the value without testing its
    // type.
    if (rule.at("type") == "regions")
      regions(name, value);
    else if (!holds(rule, value))
      fail(name, "expected " + phrase(rule));
    else
      extra(rule, name, value, std::nullopt);
    values_[name] = &value;
  }

  // `regions` checked as untrusted regions; pixels against `image` when it is known.
  void regions(const std::string& name, const json& regions,
               std::optional<std::array<double, 2>> image) {
    if (!regions.is_array() || regions.size() > limit("regions"))
      fail(name, "expected " + phrase(json{{"type", "regions"}}));
    const json& shapes = descriptionRules().at("shapes");
    // Counted over all polygons of the list, so polygons of 3 and 4 corners use up 7 of the limit.
    std::size_t corners = 0;
    for (std::size_t index = 0; index < regions.size(); ++index) {
      const json& region = regions[index];
      std::string where = name + "[" + std::to_string(index) + "]";
      // The size test comes before begin().key(), which needs an object with an entry; the single
      // key is the shape's name.
      if (!region.is_object() || region.size() != 1 || !shapes.contains(region.begin().key())) {
        std::string names;
        for (const auto& shape : shapes.items()) names += (names.empty() ? "" : ", ") + shape.key();
        fail(where, "expected an object of one shape: " + names);
      }
      const json& rule = shapes.at(region.begin().key());
      const json& value = region.begin().value();
      where += "." + region.begin().key();
      // For a shape with corners the rule describes one corner, not the whole value, so it is
      // applied to each element in turn and stops at the first that fails.
      if (rule.contains("corners")) {
        const std::size_t least = rule.at("corners");
        bool ok = value.is_array() && value.size() >= least;
        for (std::size_t i = 0; ok && i < value.size(); ++i) ok = holds(rule, value[i]);
        if (!ok)
          fail(where, "expected a list of at least " + std::to_string(least) + " corners, each " +
                          phrase(rule));
        corners += value.size();
        // Reported against the whole list, since the total and not a single polygon exceeds the
        // limit.
        if (corners > limit("corners"))
          fail(name,
               "expected at most " + std::to_string(limit("corners")) + " polygon corners in all");
      } else if (!holds(rule, value)) {
        fail(where, "expected " + phrase(rule));
      } else {
        extra(rule, where, value, image);
      }
    }
  }

  void regions(const std::string& name, const json& value) {
    std::optional<std::array<double, 2>> image;
    // The size is known only if frames.readout was accepted earlier; otherwise `image` stays empty
    // and the inside_image check passes. Regions use expanded pixels, so 512 read-out columns
    // count as 516: 510 ordinary ones and two long ones of three pixels.
    if (values_.count("frames.readout")) {
      const json& readout = *values_.at("frames.readout");
      image = {static_cast<double>(expandedSize(readout[0].get<int32_t>())),
               static_cast<double>(expandedSize(readout[1].get<int32_t>()))};
    }
    regions(name, value, image);
  }

 private:
  [[noreturn]] void fail(const std::string& name, const std::string& words) const {
    refuseDescription(fileName_, name + ": " + words);
  }

  // Like `whole`, throws std::out_of_range for a key without a recorded value, so a rule may refer
  // only to keys that precede it and are present or have a default.
  double number(const std::string& name) const { return values_.at(name)->get<double>(); }
  int64_t whole(const std::string& name) const { return values_.at(name)->get<int64_t>(); }

  // Resolves the three ways a rule can write a bound: a string names an earlier key, an object
  // multiplies such a key by a factor, and a plain number stands for itself.
  double bound(const json& given) const {
    if (given.is_string()) return number(given.get<std::string>());
    if (given.is_object())
      return number(given.at("of").get<std::string>()) * given.at("times").get<double>();
    return given.get<double>();
  }

  // What a key of `rule` must hold, in words.
  std::string phrase(const json& rule) const {
    // The tests go from special to general because a rule with one_of or a pattern need not have
    // the bounds that the last part reads.
    const std::string kind = rule.at("type");
    if (rule.contains("one_of")) {
      const json& allowed = rule.at("one_of");
      if (allowed.size() == 1) return allowed[0].dump();
      std::string words = "one of ";
      for (std::size_t i = 0; i < allowed.size(); ++i) words += (i ? ", " : "") + allowed[i].dump();
      return words;
    }
    if (rule.contains("pattern")) return rule.at("says");
    if (kind == "object") return "an object";
    if (kind == "regions")
      return "a list of at most " + std::to_string(limit("regions")) + " regions";
    // A numeric rule needs `max` and either `above` (exclusive) or `min` (inclusive). With count
    // 2, min 1 and max 10, whole numbers read "2 whole numbers in 1..10".
    const bool above = rule.contains("above");
    const std::string low = numberText(bound(rule.at(above ? "above" : "min")));
    const std::string high = numberText(bound(rule.at("max")));
    const std::string span =
        above ? "above " + low + " and at most " + high : "in " + low + ".." + high;
    const std::string noun = kind == "whole" ? "whole number" : "number";
    if (rule.contains("list")) return "ascending " + noun + "s " + span + ", each once";
    if (rule.contains("count"))
      return std::to_string(rule.at("count").get<int>()) + " " + noun + "s " + span;
    return "a " + noun + " " + span;
  }

  // True when the single `value` (not a list) has the rule's type and bounds.
  bool fits(const json& rule, const json& value) const {
    const std::string kind = rule.at("type");
    if (kind == "object") return value.is_object();
    if (kind == "text") {
      if (!value.is_string()) return false;
      const std::string& text = value.get_ref<const std::string&>();
      // No text of a description holds a NUL: no file name can, and POSIX's
      // expressions cannot see past one.
      if (text.find('\0') != std::string::npos) return false;
      if (rule.contains("max_length") && text.size() > rule.at("max_length").get<std::size_t>())
        return false;
      if (rule.contains("pattern")) return matchesWhole(text, rule.at("pattern"));
      // A text rule without a pattern must list its allowed values in one_of.
      return std::find(rule.at("one_of").begin(), rule.at("one_of").end(), value) !=
             rule.at("one_of").end();
    }
    // Goes by how the number was written: 3 is whole, 3.0 is parsed as floating point and refused.
    if (kind == "whole" && !value.is_number_integer()) return false;
    if (kind == "number" && !value.is_number()) return false;
    if (rule.contains("one_of"))
      return std::find(rule.at("one_of").begin(), rule.at("one_of").end(), value) !=
             rule.at("one_of").end();
    const double v = value.get<double>();
    if (rule.contains("above") && !(v > bound(rule.at("above")))) return false;
    if (rule.contains("min") && !(v >= bound(rule.at("min")))) return false;
    return v <= bound(rule.at("max"));
  }

  // True when `value` (a list where the rule wants one) fits the rule.
  bool holds(const json& rule, const json& value) const {
    // A rule with neither count nor list describes one value. Otherwise every element must fit,
    // and an empty array passes unless a count forbids it.
    if (!rule.contains("count") && !rule.contains("list")) return fits(rule, value);
    if (!value.is_array()) return false;
    if (rule.contains("count") && value.size() != rule.at("count").get<std::size_t>()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!fits(rule, value[i])) return false;
      // Strict comparison also rules out duplicates: [3, 3] fails. Both elements have passed
      // `fits` by now, so they convert to double.
      if (rule.contains("list") && i > 0 && !(value[i - 1].get<double>() < value[i].get<double>()))
        return false;
    }
    return true;
  }

  // The rule's named check on a value that has its type and bounds.
  void extra(const json& rule, const std::string& name, const json& value,
             std::optional<std::array<double, 2>> image) const {
    if (!rule.contains("check")) return;
    const std::string check = rule.at("check");
    const auto at = [&](std::size_t i) { return value[i].get<double>(); };
    bool ok = true;
    if (check == "first_output") {
      ok = value.get<int64_t>() == whole("frames.raw_first");
    } else if (check == "last_output") {
      // Integer division finds the last output number: raw frames 1 to 10 with sum 3 give 1 + 9 /
      // 3 = 4, and 1 to 9 give 1 + 8 / 3 = 3. frames.sum must not be zero here.
      ok = value.get<int64_t>() ==
           whole("frames.raw_first") +
               (whole("frames.raw_last") - whole("frames.raw_first")) / whole("frames.sum");
    } else if (check == "low_byte") {
      // The expansion uses only the low 8 bits of the divisor and throws when they are zero: 256
      // is refused, 259 would act as 3.
      ok = (value.get<int64_t>() & 0xFF) != 0;
    } else if (check == "image_size") {
      // The first factor is cast to double so that the product cannot overflow an int32_t before
      // it is compared.
      ok = static_cast<double>(expandedSize(value[0].get<int32_t>())) *
               expandedSize(value[1].get<int32_t>()) <=
           kMaxImagePixels;
    } else if (check == "nonzero") {
      ok = value.get<double>() != 0;
    } else if (check == "nonzero_vector") {
      // Compares the squared length, so vectors shorter than 1e-6 count as zero; unit length is
      // not required.
      ok = at(0) * at(0) + at(1) * at(1) + at(2) * at(2) >= 1e-12;
    } else if (check == "ascending_corners") {
      ok = at(0) < at(2) && at(1) < at(3);
    } else if (check == "positive_radius") {
      ok = at(2) > 0;
    } else if (check == "inside_image") {
      // Tests the upper edges only: in an image 516 wide, x = 515 passes and x = 516 fails.
      ok = !image || (at(0) < (*image)[0] && at(1) < (*image)[1]);
    } else {
      // An unknown check name stops the run instead of being skipped, so a check added to the
      // table needs a branch here as well as its words under "checks".
      fail(name, "the rules name a check this reader does not know: " + check);
    }
    if (!ok) fail(name, descriptionRules().at("checks").at(check).get<std::string>());
  }

  const std::string& fileName_;
  json& root_;
  // Points into root_, so an entry must not be removed from the tree while the checker is in use.
  std::map<std::string, const json*> values_;
};

// True for well-formed UTF-8 as Python's strict codec takes it: no overlong forms, no
// encoded surrogates, nothing above U+10FFFF.
bool isUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 1;
    uint32_t point = lead;
    // The ranges leave out C0, C1 and F5 upwards, which fall through to the refusal together with
    // stray continuation bytes. The mask keeps the lead byte's payload: E2 82 AC starts as 2,
    // becomes 130 and ends as 8364, U+20AC.
    if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07u;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0Fu;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1Fu;
    } else if (lead >= 0x80) {
      return false;
    }
    // Refuses a sequence cut off by the end of the text before its missing bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0u) != 0x80u) return false;
      point = (point << 6) | (byte(i + k) & 0x3Fu);
    }
    // Indexed by sequence length, the smallest code point that needs it: E0 80 80 decodes to 0,
    // below 0x800, and is refused as overlong.
    constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// Where byte `at` of the UTF-8 `text` lies, in the words of the Python reader's JSON
// module: "line L column C (char N)", lines and columns from 1 and N from 0, all
// counted in characters (code points), not bytes.
std::string jsonPosition(const std::string& text, std::size_t at) {
  std::size_t characters = 0;
  std::size_t line = 1;
  std::size_t lineStart = 0;  // the character after the last newline
  for (std::size_t i = 0; i < at; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0u) == 0x80u) continue;
    ++characters;
    if (text[i] == '\n') {
      ++line;
      lineStart = characters;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(characters - lineStart + 1) +
         " (char " + std::to_string(characters) + ")";
}

}  // namespace

void refuseDescription(const std::string& fileName, const std::string& reason) {
  std::cout << "*** Error: Experiment description " << fileName << ": " << reason << "\n";
  throw myExcepts::BadDescription(fileName + ": " + reason);
}

const nlohmann::json& descriptionRules() {
  // Parsed on the first call and kept until the program ends, so references into the rules stay
  // valid.
  static const json rules = json::parse(kDescriptionRulesText);
  return rules;
}

std::string readDescriptionFile(const std::string& fileName) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type test
  // below could refuse it. That test uses the open descriptor, so it concerns the very file that
  // is read.
  const FileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0)
    refuseDescription(fileName, std::string("cannot be opened (") + std::strerror(errno) + ")");
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    refuseDescription(fileName, "is not a regular file");
  const std::size_t most = limit("bytes");
  // One byte more than allowed, so that an oversized file shows itself by filling the buffer,
  // whatever size the system reports. With a limit of 10, 10 bytes pass and an 11th is refused.
  std::string bytes(most + 1, '\0');
  std::size_t held = 0;
  while (held < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + held, bytes.size() - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      refuseDescription(fileName, std::string("cannot be read (") + std::strerror(errno) + ")");
    // Only a read of 0 bytes means the end of the file; a short read just continues the loop.
    if (got == 0) break;
    held += static_cast<std::size_t>(got);
  }
  if (held > most)
    refuseDescription(fileName, "holds more than " + std::to_string(most) + " bytes");
  bytes.resize(held);
  return bytes;
}

// Only counts, without matching kinds of bracket; malformed text is left to the parser.
// [{"a":[1]}] gives 3.
int nestingDepth(const std::string& bytes) {
  int depth = 0;
  int deepest = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '"') {
      // A backslash skips the character after it, so an escaped quote does not end the string and
      // brackets inside strings are not counted.
      for (++i; i < bytes.size() && bytes[i] != '"'; ++i)
        if (bytes[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

nlohmann::json parseDescription(const std::string& fileName, const std::string& bytes) {
  const std::size_t most = limit("bytes");
  if (bytes.size() > most)
    refuseDescription(fileName, "holds more than " + std::to_string(most) + " bytes");
  const std::string text = bytes.rfind(kByteOrderMark, 0) == 0 ? bytes.substr(3) : bytes;
  const int depth = static_cast<int>(limit("depth"));
  if (nestingDepth(text) > depth)
    refuseDescription(fileName,
                      "nests lists and objects deeper than " + std::to_string(depth) + " levels");
  if (!isUtf8(text)) refuseDescription(fileName, "is not JSON (not UTF-8 text)");
  // One mark is skipped, as both readers' decoders do; nlohmann's parser would skip
  // a second one too, which the Python reader's JSON module refuses.
  if (text.starts_with(kByteOrderMark))
    refuseDescription(fileName, "is not JSON (Unexpected UTF-8 BOM (decode using utf-8-sig): " +
                                    jsonPosition(text, 0) + ")");
  std::vector<std::pair<std::set<std::string>, std::optional<std::string>>> open;
  const json::parser_callback_t keysOnce = [&open](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == json::parse_event_t::key) {
      auto& [seen, twice] = open.back();
      if (!seen.insert(parsed.get<std::string>()).second && !twice)
        twice = parsed.get<std::string>();
    } else if (event == json::parse_event_t::object_end) {
      std::optional<std::string> twice = std::move(open.back().second);
      open.pop_back();
      if (twice) throw KeyTwice{*twice};
    }
    return true;
  };
  try {
    json parsed = json::parse(text, keysOnce);
    // nlohmann's parser ends its input at a NUL byte outside a string (one inside is
    // refused), so a value it accepted with a NUL in the text is followed by
    // anything after that NUL, which the Python reader refuses as extra data.
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos)
      refuseDescription(fileName, "is not JSON (Extra data: " + jsonPosition(text, nul) + ")");
    return parsed;
  } catch (const KeyTwice& twice) {
    refuseDescription(fileName, "holds the key " + json(twice.key).dump() + " twice in one object");
  } catch (const json::exception& failure) {
    refuseDescription(fileName, std::string("is not JSON (") + failure.what() + ")");
  }
}

void checkDescription(const std::string& fileName, nlohmann::json& root) {
  // Needed before any rule runs, since Checker looks up members of the root by name.
  if (!root.is_object()) refuseDescription(fileName, "expected a JSON object");
  Checker checker(fileName, root);
  for (const json& rule : descriptionRules().at("keys")) checker.key(rule);
}
