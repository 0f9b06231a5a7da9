# SPDX-License-Identifier: BSD-3-Clause
"""Comparing intensities that DIALS measured with the true intensities of a
simulated crystal, reflection by reflection.

DIALS reports Miller indices in the basis it indexed (or, after dials.symmetry, in
the reference setting of the group it chose); lattice.compare finds the integer
change of basis M between the true real axes and those (indexed = true x M). The
indices transform as h' = M^T h, so the true index of a reported h' is
(M^T)^-1 h'. The truth is equal within its Laue group's orbits, so any symmetry
mate of a merged reflection finds the right true intensity.
"""

from __future__ import annotations

import numpy as np

# The space group number of the primitive Laue group of each of the generator's
# Laue group names: what dials.symmetry must find for a primitive cell.
LAUE_GROUP_NUMBER = {"-1": 2, "2/m": 10, "mmm": 47, "4/m": 83, "4/mmm": 123, "6/mmm": 191,
                     "m-3m": 221}


def true_intensities(truth) -> dict:
    """{(h, k, l): true intensity} from the truth JSON of vexlar-make-series."""
    return {(int(h), int(k), int(l)): float(i) for h, k, l, i in truth["reflections"]}


def true_indices(change_of_basis, indices) -> np.ndarray:
    """The true indices (n x 3, integers) of reported `indices` (n x 3), for the change
    of basis M of lattice.compare."""
    m = np.asarray(change_of_basis, dtype=float)
    found = np.linalg.solve(m.T, np.asarray(indices, dtype=float).T).T
    return np.rint(found).astype(int)


def compare(truth, change_of_basis, indices, values) -> dict:
    """Measured `values` at reported `indices` against the truth: the number of
    reflections compared, Pearson's r, the least-squares slope k of measured on true
    through the origin, R = sum |measured - k true| / sum k true, and the number of
    indices the truth does not hold."""
    table = true_intensities(truth)
    true, measured, unknown = [], [], 0
    for hkl, value in zip(true_indices(change_of_basis, indices), values):
        key = tuple(int(v) for v in hkl)
        if key in table:
            true.append(table[key])
            measured.append(float(value))
        else:
            unknown += 1
    true, measured = np.array(true), np.array(measured)
    slope = float(np.dot(true, measured) / np.dot(true, true))
    return {
        "n": int(true.size),
        "r": float(np.corrcoef(true, measured)[0, 1]),
        "slope": slope,
        "R": float(np.abs(measured - slope * true).sum() / (slope * true).sum()),
        "unknown": unknown,
    }
