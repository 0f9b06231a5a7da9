# SPDX-License-Identifier: BSD-3-Clause
"""The rules that turn vexlar's pixel values into counts, and the trusted range of
a counter under both of dxtbx's conventions. Plain unit tests: no files."""

from __future__ import annotations

import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from vexlar.detector import counts  # noqa: E402


def frame_of(counts_image, divisor):
    """A 516 x 516 image as vexlar writes it: ordinary pixels X x counts, the
    widened cross (copies of long pixels) holding raw counts that X need not divide."""
    image = counts_image.astype(np.int64) * divisor
    image[:, 255:261] = 7
    image[255:261, :] = 7
    return image


def is_trusted(value, bounds, inclusive):
    """dxtbx's test of a value against a trusted range: inclusive from 3.12 on,
    exclusive up to 3.11."""
    low, high = bounds
    return low <= value <= high if inclusive else low < value < high


class Counts(unittest.TestCase):
    def test_divisor_is_found_from_the_ordinary_pixels(self):
        rng = np.random.default_rng(5)
        background = rng.poisson(0.6, (516, 516))
        sparse = np.zeros((516, 516), np.int64)
        sparse[10, 10:13] = (2, 4, 6)
        # (name, image, expected divisor)
        cases = [
            ("dense, -X 1", frame_of(background, 1), 1),
            ("dense, -X 3", frame_of(background, 3), 3),
            ("dense, -X 7", frame_of(background, 7), 7),
            ("dense sum of 10 frames, -X 3", frame_of(background * 10 + 1, 3), 3),
            ("empty frame", frame_of(np.zeros((516, 516)), 5), 3),
            ("sparse, -X 3: counts share 2", frame_of(sparse, 3), 3),
            ("sparse, -X 1: counts share 2", frame_of(sparse, 1), 1),
        ]
        for name, image, expected in cases:
            with self.subTest(name):
                self.assertEqual(counts.pixel_divisor(image), expected)

    def test_a_frame_tells_a_divisor_or_sum_it_was_not_written_with(self):
        background = np.random.default_rng(7).poisson(0.6, (516, 516))
        bright = background.copy()
        bright[100, 100] = 11810 * 2 + 1
        sparse = np.zeros((516, 516), np.int64)
        sparse[10, 10:13] = (2, 4, 6)
        # (name, image, divisor and sum described, words of the disagreement or None)
        cases = [
            ("as described", frame_of(background, 3), 3, 1, None),
            ("-X 1 described as 3", frame_of(background, 1), 3, 1, "written with -X 1 "),
            ("-X 3 described as 1", frame_of(background, 3), 1, 1, "not with the divisor 1 "),
            ("too sparse to tell", frame_of(sparse, 1), 3, 1, None),
            ("23621 counts in a sum of 2", frame_of(bright, 3), 3, 2,
             "a pixel holds 23621 counts, more than the 23620 that the 2 read-outs"),
            ("23621 counts in a sum of 3", frame_of(bright, 3), 3, 3, None),
        ]
        for name, image, divisor, summed, words in cases:
            with self.subTest(name):
                found = counts.disagreement(image, divisor, summed)
                if words is None:
                    self.assertIsNone(found)
                else:
                    self.assertIn(words, found)

    def test_marked_lines_take_no_part_and_stay_invalid(self):
        background = np.random.default_rng(6).poisson(0.6, (516, 516))
        image = frame_of(background, 3)
        image[0, :] = -1
        image[:, 511] = -1
        self.assertEqual(counts.pixel_divisor(image), 3)
        result = counts.to_counts(image, 3)
        self.assertEqual(result.dtype, np.int32)
        self.assertTrue((result[0, :] == -1).all())
        np.testing.assert_array_equal(result[1:250, 0:250], background[1:250, 0:250])

    def test_other_expanded_sizes_leave_out_their_own_cross(self):
        # 258 wide: read-out 256, one long column (255-257); 100 high: none.
        image = np.full((100, 258), 4, np.int64)
        image[:, 255:258] = 1
        self.assertEqual(counts.ordinary_pixels(image).size, 100 * 255)
        self.assertEqual(counts.pixel_divisor(image), 4)

    def test_trusted_range_means_the_same_under_both_conventions(self):
        for frames in (1, 10):
            saturated = counts.saturation(frames)
            bounds = counts.trusted_range(saturated)
            for inclusive in (False, True):
                with self.subTest(frames=frames, inclusive=inclusive):
                    trusted = [v for v in range(-3, saturated + 3)
                               if is_trusted(v, bounds, inclusive)]
                    self.assertEqual(trusted, list(range(0, saturated)))
                    # DIALS's overload test: a value above the trusted maximum.
                    self.assertGreater(saturated, bounds[1])
                    self.assertLessEqual(saturated - 1, bounds[1])
        self.assertEqual(counts.saturation(10), 118100)


if __name__ == "__main__":
    unittest.main()
