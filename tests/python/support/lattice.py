# SPDX-License-Identifier: BSD-3-Clause
"""Comparing an indexed crystal with the known crystal of a simulated series.

DIALS may index the lattice in another basis of the same lattice (P1 has no
preferred one), so the truth is first brought into the indexed basis by the integer
change of basis that maps one onto the other; then the cells and orientations of the
two are compared in that one setting.
"""

from __future__ import annotations

import json
import math

import numpy as np


def real_space_basis(ub) -> np.ndarray:
    """The real-space axes a, b, c as the columns of a matrix, for the reciprocal
    setting matrix UB (nine numbers row by row, columns a*, b*, c*)."""
    return np.linalg.inv(np.asarray(ub, dtype=float).reshape(3, 3)).T


def cell_of(basis: np.ndarray) -> tuple[float, ...]:
    """a, b, c (A) and alpha, beta, gamma (degrees) of real axes given as columns."""
    a, b, c = (basis[:, i] for i in range(3))

    def angle(u, v):
        return math.degrees(math.acos(np.dot(u, v) / (np.linalg.norm(u) * np.linalg.norm(v))))

    return (
        *(float(np.linalg.norm(v)) for v in (a, b, c)),
        angle(b, c),
        angle(a, c),
        angle(a, b),
    )


def compare(truth_ub, indexed_ub) -> dict:
    """The differences between the true and the indexed crystal, both at the scan's
    start: the largest relative error of a cell edge, the largest error of a cell
    angle (degrees), the angle of the rotation between the two orientations
    (degrees), and the change of basis found. Raises ValueError when the indexed
    basis is no basis of the true lattice."""
    truth = real_space_basis(truth_ub)
    indexed = real_space_basis(indexed_ub)
    change = np.linalg.solve(truth, indexed)
    integral = np.rint(change)
    if abs(abs(np.linalg.det(integral)) - 1.0) > 1e-6 or np.abs(change - integral).max() > 0.2:
        raise ValueError(f"indexed axes are not a basis of the true lattice:\n{change}")
    truth = truth @ integral
    true_cell, found_cell = cell_of(truth), cell_of(indexed)
    # The rotation nearest to indexed * truth^-1, by its polar decomposition.
    u, _, vt = np.linalg.svd(indexed @ np.linalg.inv(truth))
    rotation = u @ vt
    cosine = max(-1.0, min(1.0, (np.trace(rotation) - 1.0) / 2.0))
    return {
        "true_cell": true_cell,
        "indexed_cell": found_cell,
        "edge_error": max(abs(f / t - 1.0) for t, f in zip(true_cell[:3], found_cell[:3])),
        "angle_error_deg": max(abs(f - t) for t, f in zip(true_cell[3:], found_cell[3:])),
        "orientation_error_deg": math.degrees(math.acos(cosine)),
        "change_of_basis": integral.astype(int).tolist(),
    }


def load_truth(path) -> dict:
    """The truth JSON that vexlar-make-series --truth writes."""
    with open(path) as f:
        return json.load(f)
