# SPDX-License-Identifier: BSD-3-Clause
"""Writing test CBF files the way vexlar writes them, through CBFlib's Python
binding, with any header and pixels: for files vexlar would never write."""

from __future__ import annotations

import numpy as np
import pycbf


def write_mini_cbf(path: str, data: np.ndarray, header_lines, convention="PILATUS_1.2"):
    """Writes `data` (2-D, rows of the slow axis) as a byte-offset mini-CBF file
    with the given header convention and header lines (joined by line feeds)."""
    data = np.ascontiguousarray(data, dtype=np.int32)
    handle = pycbf.cbf_handle_struct()
    handle.new_datablock(path.rsplit("/", 1)[-1].encode())
    handle.new_category(b"array_data")
    handle.new_column(b"header_convention")
    handle.set_value(convention.encode())
    handle.new_column(b"header_contents")
    handle.set_value(("\n".join(header_lines) + "\n").encode())
    handle.new_category(b"array_data")
    handle.new_column(b"data")
    height, width = data.shape
    handle.set_integerarray_wdims_fs(pycbf.CBF_BYTE_OFFSET, 1, data.tobytes(), 4, 1, data.size,
                                     b"little_endian", width, height, 1, 0)
    handle.write_widefile(path.encode(), pycbf.CBF,
                          pycbf.MIME_HEADERS | pycbf.MSG_DIGEST | pycbf.PAD_4K, 0)
