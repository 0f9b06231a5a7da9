# SPDX-License-Identifier: BSD-3-Clause
"""The Timepix quad's geometry as vexlar expands it, in plain Python.

Within every block of 512 read-out lines (rows or columns), lines 255 and 256 run
along the inner chip edges and are three 55 um pixels wide; vexlar widens each of
them into three expanded lines, so that 512 read-out lines become 516.
"""

from __future__ import annotations

# A Timepix counter saturates at this many counts.
COUNTER_MAXIMUM = 11810

# The background step (-b) widens the long pixels of its stack with this divisor,
# whatever -X the run had.
STACK_DIVISOR = 3

# The side of one pixel of the expanded grid, mm.
PIXEL_MM = 0.055


def is_long_readout_line(index: int) -> bool:
    """True for read-out lines 255 and 256 of every block of 512: the long ones."""
    return index % 512 in (255, 256)


def expanded_size(count: int) -> int:
    """The expanded length of `count` read-out lines: 512 -> 516, 256 -> 258."""
    rest = count % 512
    return count + 2 * (2 * (count // 512) + (rest > 255) + (rest > 256))


def readout_size(expanded: int) -> int | None:
    """The read-out length that expands to `expanded`, or None when none does
    (257, for example: a long line always becomes three). Computed directly, so
    that any length costs the same."""
    if expanded < 0:
        return None
    blocks, rest = divmod(expanded, 516)
    # Within a block, read-out lengths 0-255 stay, 256 (one long line) becomes 258
    # and 257-511 (both long lines) gain 4.
    if rest <= 255:
        return 512 * blocks + rest
    if rest == 258:
        return 512 * blocks + 256
    if rest >= 261:
        return 512 * blocks + rest - 4
    return None


def cross_lines(count: int) -> list[tuple[int, int]]:
    """The expanded lines [start, end) made from the long read-out lines among
    `count` read-out lines: [(255, 261)] for the quad's 512."""
    spans = []
    for block in range(0, count, 512):
        first, last = block + 255, min(count, block + 257)
        if first < last:
            start = expanded_size(first)
            spans.append((start, start + 3 * (last - first)))
    return spans


def expanded_centre(readout_index: int) -> float:
    """The expanded pixel coordinate (pixel i spans i to i + 1, as in DIALS) of the
    centre of read-out pixel `readout_index`: the middle of its three expanded pixels
    for a long one."""
    width = 3 if is_long_readout_line(readout_index) else 1
    return expanded_size(readout_index) + width / 2.0
