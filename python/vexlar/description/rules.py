# SPDX-License-Identifier: BSD-3-Clause
"""What makes an experiment description valid, as rules.json beside it states it:
the one statement of the rules that vexlar-nxmx (C++, which embeds the file) and this
package both enforce, with the same words for the same fault.

A description file is read as vexlar-nxmx reads it: opened without blocking (a FIFO
or a device at its name is refused, not waited on or read without end), at most
limits.bytes bytes, one UTF-8 byte order mark skipped, nesting at most limits.depth
deep (counted before parsing, so that no parser recurses into a crafted file), JSON
whose every object holds each key once and whose numbers fit a double (no NaN, no
Infinity, no 1e400). The parsed value then passes the keys' rules in order.
"""

from __future__ import annotations

import copy
import json
import math
import os
import re
import stat

from vexlar.detector.geometry import expanded_size

_HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(_HERE, "rules.json"), encoding="utf-8") as _f:
    RULES = json.load(_f)
LIMITS = RULES["limits"]
BOM = b"\xef\xbb\xbf"
# Where vexlar-nxmx's parser keeps integers as integers; beyond, as doubles.
_INTEGER_RANGE = (-(2**63), 2**64)
# The expanded image of a read-out may hold this many pixels (one CBF image).
MAX_IMAGE_PIXELS = 2147483647


class DescriptionError(ValueError):
    """A description that cannot be read, or one whose values break the rules; the
    message names the file (where there is one) and the key."""


# ---------------------------------------------------------------------------
# Bytes


def read_file(path: str) -> bytes:
    """The bytes of the description file `path`. Raises DescriptionError (the reason
    alone) for a file that cannot be opened, is not a regular file (a directory, a
    FIFO, a device) or holds more than limits.bytes bytes."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise DescriptionError(f"cannot be opened ({error.strerror or error})") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise DescriptionError("is not a regular file")
        chunks, held = [], 0
        while held <= LIMITS["bytes"]:
            chunk = os.read(fd, LIMITS["bytes"] + 1 - held)
            if not chunk:
                break
            chunks.append(chunk)
            held += len(chunk)
        data = b"".join(chunks)
    except OSError as error:
        raise DescriptionError(f"cannot be read ({error.strerror or error})") from None
    finally:
        os.close(fd)
    if len(data) > LIMITS["bytes"]:
        raise DescriptionError(f"holds more than {LIMITS['bytes']} bytes")
    return data


_TOKENS = re.compile(rb'"(?:[^"\\]|\\.)*"?|[\[\]{}]', re.S)


def nesting_depth(data: bytes) -> int:
    """The deepest nesting of lists and objects in `data`, counting the brackets
    outside strings (a string runs from a quote to the next unescaped quote or the
    end)."""
    depth = deepest = 0
    for token in _TOKENS.finditer(data):
        c = token.group()[:1]
        if c in (b"[", b"{"):
            depth += 1
            deepest = max(deepest, depth)
        elif c in (b"]", b"}"):
            depth -= 1
    return deepest


def _pairs(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise DescriptionError(f"holds the key {json.dumps(key, ensure_ascii=False)} twice "
                                   "in one object")
        seen.add(key)
    return dict(pairs)


def _integer(text):
    value = int(text)
    if _INTEGER_RANGE[0] <= value < _INTEGER_RANGE[1]:
        return value
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"number overflow parsing '{text}'") from None


def _float(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"number overflow parsing '{text}'")
    return value


def _constant(text):
    raise ValueError(f"{text} is no JSON number")


def _no_lone_surrogates(value):
    for text in (value if isinstance(value, dict) else [value]):
        if isinstance(text, str):
            text.encode("utf-8")
    if isinstance(value, dict):
        value = list(value.values())
    if isinstance(value, list):
        for item in value:
            _no_lone_surrogates(item)


def parse(data: bytes):
    """The JSON value of a description file's bytes. Raises DescriptionError (the
    reason alone) for more than limits.bytes bytes, nesting deeper than limits.depth,
    a key twice in one object, or bytes that are not JSON in UTF-8."""
    if len(data) > LIMITS["bytes"]:
        raise DescriptionError(f"holds more than {LIMITS['bytes']} bytes")
    if data.startswith(BOM):
        data = data[len(BOM):]
    if nesting_depth(data) > LIMITS["depth"]:
        raise DescriptionError(f"nests lists and objects deeper than {LIMITS['depth']} levels")
    try:
        value = json.loads(data.decode("utf-8"), object_pairs_hook=_pairs, parse_int=_integer,
                           parse_float=_float, parse_constant=_constant)
        _no_lone_surrogates(value)
        return value
    except (UnicodeError, ValueError) as error:
        if isinstance(error, DescriptionError):
            raise
        raise DescriptionError(f"is not JSON ({error})") from None


# ---------------------------------------------------------------------------
# Values


def _text(value) -> str:
    """A number as both readers print it in a message: integers in full, else %g."""
    if float(value).is_integer() and abs(value) < 1e15:
        return str(int(value))
    return "%g" % value


def _is_whole(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


class _Checker:
    """One description's check: the values of the keys checked so far, by name."""

    def __init__(self, root):
        self.root = root
        self.values = {}

    def bound(self, bound):
        if isinstance(bound, str):
            return self.values[bound]
        if isinstance(bound, dict):
            return self.values[bound["of"]] * bound["times"]
        return bound

    def phrase(self, rule) -> str:
        """What a key of `rule` must hold, in words."""
        kind = rule["type"]
        if "one_of" in rule:
            shown = [json.dumps(v) for v in rule["one_of"]]
            return shown[0] if len(shown) == 1 else "one of " + ", ".join(shown)
        if "pattern" in rule:
            return rule["says"]
        if kind == "object":
            return "an object"
        if kind == "regions":
            return f"a list of at most {LIMITS['regions']} regions"
        low = self.bound(rule.get("min", rule.get("above")))
        high = self.bound(rule["max"])
        if "above" in rule:
            span = f"above {_text(low)} and at most {_text(high)}"
        else:
            span = f"in {_text(low)}..{_text(high)}"
        noun = "whole number" if kind == "whole" else "number"
        if "list" in rule:
            return f"ascending {noun}s {span}, each once"
        if "count" in rule:
            return f"{rule['count']} {noun}s {span}"
        return f"a {noun} {span}"

    def fits(self, rule, value) -> bool:
        """True when the single `value` (not a list) has the rule's type and bounds."""
        kind = rule["type"]
        if kind == "object":
            return isinstance(value, dict)
        if kind == "text":
            if not isinstance(value, str) or "\x00" in value:  # as the C++ reader: no NUL
                return False
            if len(value.encode("utf-8")) > rule.get("max_length", math.inf):
                return False
            if "pattern" in rule:
                return re.fullmatch(rule["pattern"], value) is not None
            return value in rule["one_of"]
        if kind == "whole" and not _is_whole(value):
            return False
        if kind == "number" and not _is_number(value):
            return False
        if "one_of" in rule:
            return value in rule["one_of"]
        v = float(value)
        if "above" in rule and not v > self.bound(rule["above"]):
            return False
        if "min" in rule and not v >= self.bound(rule["min"]):
            return False
        return v <= self.bound(rule["max"])

    def holds(self, rule, value) -> bool:
        """True when `value` (a list where the rule wants one) fits the rule."""
        if "count" in rule or "list" in rule:
            if not isinstance(value, list) or ("count" in rule and len(value) != rule["count"]):
                return False
            if not all(self.fits(rule, v) for v in value):
                return False
            return "list" not in rule or all(a < b for a, b in zip(value, value[1:]))
        return self.fits(rule, value)

    def fail(self, name, words):
        raise DescriptionError(f"{name}: {words}")

    def extra(self, rule, name, value, image=None):
        """The rule's named check on a value that has its type and bounds."""
        check = rule.get("check")
        if check is None:
            return
        values = self.values
        ok = {
            "first_output": lambda: value == values.get("frames.raw_first"),
            "last_output": lambda: value == values["frames.raw_first"] + (
                values["frames.raw_last"] - values["frames.raw_first"]) // values["frames.sum"],
            "low_byte": lambda: value & 0xFF != 0,
            "image_size": lambda: _image_pixels(value) <= MAX_IMAGE_PIXELS,
            "nonzero": lambda: value != 0,
            "nonzero_vector": lambda: sum(float(v) * float(v) for v in value) >= 1e-12,
            "ascending_corners": lambda: value[0] < value[2] and value[1] < value[3],
            "positive_radius": lambda: value[2] > 0,
            "inside_image": lambda: image is None or (value[0] < image[0] and value[1] < image[1]),
        }[check]
        if not ok():
            self.fail(name, RULES["checks"][check])

    def key(self, rule):
        section, _, leaf = rule["key"].rpartition(".")
        parent = self.root[section] if section else self.root
        name = rule["key"]
        if leaf not in parent:
            if "default" not in rule:
                self.fail(name, "missing")
            default = self.bound(rule["default"]) if isinstance(rule["default"], dict) \
                else copy.deepcopy(rule["default"])
            if default is not None:
                parent[leaf] = default
                self.values[name] = default
            return
        value = parent[leaf]
        if rule["type"] == "regions":
            self.regions(name, value)
        elif not self.holds(rule, value):
            self.fail(name, "expected " + self.phrase(rule))
        else:
            self.extra(rule, name, value)
        self.values[name] = value

    def regions(self, name, regions, image=None):
        if not isinstance(regions, list) or len(regions) > LIMITS["regions"]:
            self.fail(name, "expected " + self.phrase({"type": "regions"}))
        if image is None and "frames.readout" in self.values:
            image = tuple(expanded_size(v) for v in self.values["frames.readout"])
        corners = 0
        for index, region in enumerate(regions):
            where = f"{name}[{index}]"
            if not isinstance(region, dict) or len(region) != 1 \
                    or next(iter(region)) not in RULES["shapes"]:
                self.fail(where, "expected an object of one shape: "
                          + ", ".join(sorted(RULES["shapes"])))
            (shape, value), = region.items()
            rule = RULES["shapes"][shape]
            where += "." + shape
            if "corners" in rule:
                ok = isinstance(value, list) and len(value) >= rule["corners"] and all(
                    self.holds(rule, point) for point in value)
                if not ok:
                    self.fail(where, f"expected a list of at least {rule['corners']} corners, "
                              "each " + self.phrase(rule))
                corners += len(value)
                if corners > LIMITS["corners"]:
                    self.fail(name, f"expected at most {LIMITS['corners']} polygon corners "
                              "in all")
            elif not self.holds(rule, value):
                self.fail(where, "expected " + self.phrase(rule))
            else:
                self.extra(rule, where, value, image)


def _image_pixels(readout) -> int:
    return expanded_size(readout[0]) * expanded_size(readout[1])


def check(description):
    """`description` (a parsed JSON value) with the defaults of its absent optional
    keys filled in, if it passes every rule; else raises DescriptionError naming the
    first key that breaks one, in the rules' order. The value is changed in place."""
    return check_keys(description, RULES["keys"])


def check_keys(value, keys: list[dict]):
    """`value` (a parsed JSON value) checked against `keys`, rules written as those of
    rules.json's "keys" (one level of sections), in order: the defaults of its absent
    optional keys filled in, in place; else raises DescriptionError naming the first
    key that breaks one. For the files written in the description's terms, such as
    the session's instrument profile."""
    if not isinstance(value, dict):
        raise DescriptionError("expected a JSON object")
    checker = _Checker(value)
    for rule in keys:
        checker.key(rule)
    return value


def check_value(key: str, value, known: dict | None = None, single: bool = False):
    """`value` if it passes the type, bounds and named check of the description key
    `key` (bounds that name other keys taken from `known`, by key; with `single`, one
    element of a key that holds several); else raises DescriptionError with the
    rule's words, without the key. For readers of files that hold a description's
    values in fields of their own (an NXmx file)."""
    (rule,) = [r for r in RULES["keys"] if r["key"] == key]
    if single:
        rule = {k: v for k, v in rule.items() if k not in ("count", "list")}
    checker = _Checker({})
    checker.values.update(known or {})
    try:
        if not checker.holds(rule, value):
            checker.fail(key, "expected " + checker.phrase(rule))
        checker.extra(rule, key, value)
    except DescriptionError as error:
        raise DescriptionError(str(error)[len(key) + 2:]) from None
    return value


def check_regions(regions, name="detector.untrusted"):
    """`regions` if it is a list of untrusted regions that pass the rules, pixels
    not yet checked against an image; else raises DescriptionError."""
    _Checker({}).regions(name, regions, image=(math.inf, math.inf))
    return regions
