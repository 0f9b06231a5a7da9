# SPDX-License-Identifier: BSD-3-Clause
"""The figures the README and docs/ state, read out of their text, so that a test can
compare them with what it measured: a document's figure agrees with a measured value
when the value, rounded to the decimals the document gives, is written the same."""

from __future__ import annotations

import os
import re

# tests/python/support/ -> the repository.
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir))


def text_of(name: str) -> str:
    """The text of repository file `name`, every run of white space one blank."""
    with open(os.path.join(REPO, name), encoding="utf-8") as f:
        return " ".join(f.read().split())


def stated(name: str, pattern: str) -> dict:
    """The named groups of the one match of `pattern` in document `name` (white space
    made single blanks). Raises AssertionError when it matches none or several times,
    so that a reworded figure cannot slip out of the comparison."""
    found = list(re.finditer(pattern, text_of(name)))
    if len(found) != 1:
        raise AssertionError(f"{name}: {len(found)} matches of {pattern!r}, not one")
    return found[0].groupdict()


def disagreements(name: str, pattern: str, measured: dict) -> list[str]:
    """Each figure of `pattern`'s match in document `name` that differs from the
    measured value of its group's name, as "figure: stated X, measured Y"; strings
    are compared as they stand, numbers at the decimals stated."""
    wrong = []
    for key, text in stated(name, pattern).items():
        value = measured[key]
        if isinstance(value, str):
            shown = value
        else:
            shown = f"{value:.{len(text.partition('.')[2])}f}"
        if shown != text:
            wrong.append(f"{key}: stated {text}, measured {shown} ({value})")
    return wrong
