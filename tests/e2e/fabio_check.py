#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Checks vexlar's CBF files with FabIO, a CBF reader independent of CBFlib, against
a numpy model of the Timepix quad geometry.

usage: fabio_check.py VEXLAR MAKE_SERIES
"""
import os
import subprocess
import sys
import tempfile

import fabio
import numpy as np
import tifffile

HEADER = (
    "# Detector: TIMEPIX, S/N 24-0109-F\n# Pixel_size 55e-6 m x 55e-6 m\n"
    "# Silicon sensor, thickness 0.000030 m\n# Exposure_time 0.0010000 s\n"
    "# Exposure_period 0.1000000 s\n# Tau = 9.0e-2 s\n# Count_cutoff 11000 counts\n"
    "# Threshold_setting: 60 keV\n# Gain_setting: low gain (vrf = -0.300)\n"
    "# N_excluded_pixels = 3072\n# Excluded_pixels: badpix_mask.tif\n"
    "# Flat_field: no_flat_fied_correction.tif\n# Trim_file: no_trim_file.bin\n"
    "# Image_path: /ramdisk/u40731/20141204/Fc-DCF/01/\n# Wavelength 0.02508 A\n"
    "# Detector_distance 0.30000 m\n# Detector_Voffset 0.00000 m\n"
    "# Beam_xy (256.00, 256.00) pixels\n"
)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def read_raw(path):
    data = open(path, "rb").read()
    height = data[9] * 256 + data[10]
    width = data[13] * 256 + data[14]
    values = np.frombuffer(data[15:15 + 2 * width * height], dtype=">u2")
    return values.reshape(height, width).astype(np.int64)


def expand(raw, s):
    """Each long line (255 and 256 of every 512) repeated three times; ordinary
    pixels times s, long columns their raw count, long rows (v * s) // d."""
    h, w = raw.shape
    long_r = np.array([(i % 512) in (255, 256) for i in range(h)])
    long_c = np.array([(i % 512) in (255, 256) for i in range(w)])
    d = s & 0xFF
    scaled = raw * s
    out = scaled.copy()
    out[long_r, :] = np.trunc(scaled[long_r, :] / d).astype(np.int64)
    out[:, long_c] = raw[:, long_c]
    rows = np.repeat(np.arange(h), np.where(long_r, 3, 1))
    cols = np.repeat(np.arange(w), np.where(long_c, 3, 1))
    return out[rows][:, cols]


def check_file(path, expected):
    image = fabio.open(path)
    name = os.path.basename(path)
    check(image.data.dtype == np.int32, f"{name}: int32 pixels")
    check(image.data.shape == expected.shape, f"{name}: shape {image.data.shape}")
    check(np.array_equal(image.data, expected), f"{name}: pixels match the geometry")
    header = image.header.get("_array_data.header_contents", "").replace("\r\n", "\n")
    check(header.strip("\n") == HEADER.strip("\n"), f"{name}: header as FabIO reads it")
    check(image.header.get("_array_data.header_convention") == "PILATUS_1.2", f"{name}: convention")
    raw_bytes = open(path, "rb").read()
    # The header byte for byte, as CIF stores a text field: between lines holding ';',
    # each line feed written as CR LF.
    field = b"_array_data.header_contents\r\n;" + HEADER.replace("\n", "\r\n").encode() + b";\r\n"
    check(field in raw_bytes, f"{name}: header bytes")
    check(b"\ndata_" + name.encode() + b"\r\n" in raw_bytes, f"{name}: data block named after file")
    check(b"X-Binary-Size-Fastest-Dimension: 516" in raw_bytes, f"{name}: fastest dimension")


def main():
    vexlar, make_series = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([make_series, "-s", "5", work, "1", "12"], check=True)
        raw = {n: read_raw(os.path.join(work, f"frame_value_{n}.bin")) for n in range(1, 13)}

        for args in (["-c", "1:6", "-o", "plain"], ["-c", "1:6", "-o", "loud", "-v"]):
            run = subprocess.run([vexlar] + args, cwd=work, capture_output=True, text=True)
            check(run.returncode == 0, f"{args}: status {run.returncode}")
            for n in range(1, 7):
                check_file(os.path.join(work, f"{args[3]}_{n}.cbf"), expand(raw[n], 3))

        run = subprocess.run([vexlar, "-c", "1:10", "-s", "3", "-o", "sum", "-X", "5"], cwd=work)
        check(run.returncode == 0, "-s 3: status")
        for k, start in enumerate((1, 4, 7, 10)):
            expected = sum(expand(raw[start + e], 5) for e in range(3))
            check_file(os.path.join(work, f"sum_{k + 1:02d}.cbf"), expected)

        run = subprocess.run([vexlar, "-c", "1:4", "-o", "bg", "-b", "3"], cwd=work,
                             capture_output=True, text=True)
        check(run.returncode == 0, "-b 3: status")
        stack = np.array([expand(raw[n], 3) for n in (1, 2, 3)]).astype(np.float32)
        mean = np.zeros(stack.shape[1:], dtype=np.float32)
        for z in range(3):
            mean += stack[z]
        mean /= np.float32(3)
        threshold = np.trunc(np.sqrt(mean) * np.float32(3) + mean)
        marked = np.zeros(516, dtype=bool)
        marked[[0, 255, 256, 257, 258, 259, 260, 515]] = True
        for z in range(3):
            expected = np.where(stack[z] < threshold, 0, stack[z]).astype(np.int64)
            expected[marked, :] = -1
            expected[:, marked] = -1
            image = fabio.open(os.path.join(work, f"bg_denoised_{z + 1}.cbf"))
            check(np.array_equal(image.data, expected), f"bg_denoised_{z + 1}.cbf: pixels")

        # -f with a 16-bit TIFF image (big-endian, compressed) of frame 7.
        tifffile.imwrite(os.path.join(work, "frame7.tif"), raw[7].astype(">u2"),
                         compression="zlib", rowsperstrip=64)
        run = subprocess.run([vexlar, "-f", "frame7.tif", "-o", "tiff.cbf"], cwd=work,
                             capture_output=True, text=True)
        check(run.returncode == 0, "-f TIFF: status")
        check(run.stdout == '# Opening TIFF image "frame7.tif" 512 x 512, 16 bits per pixel\n',
              "-f TIFF: opening line")
        check_file(os.path.join(work, "tiff.cbf"), expand(raw[7], 3))

    if failures:
        print(f"0 passed, {len(failures)} failed")
        sys.exit(1)
    print("FabIO check: every file matches")


if __name__ == "__main__":
    main()
