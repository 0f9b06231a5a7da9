#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The conversion as a user would write it with numpy and FabIO: read each raw
read-out, widen the long pixels (255 and 256 of every 512) into three, scale the
ordinary pixels by 3, and write a CBF file with the same header.

usage: fabio_pipeline.py DIR FIRST LAST OUTPUT
"""
import sys

import fabio.cbfimage
import numpy as np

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


def expansion(size):
    long_lines = np.array([(i % 512) in (255, 256) for i in range(size)])
    return long_lines, np.repeat(np.arange(size), np.where(long_lines, 3, 1))


def main():
    directory, first, last, output = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    digits = len(str(last))
    cache = {}
    for n in range(first, last + 1):
        data = open(f"{directory}/frame_value_{n}.bin", "rb").read()
        h, w = data[9] * 256 + data[10], data[13] * 256 + data[14]
        raw = np.frombuffer(data, dtype=">u2", count=w * h, offset=15).reshape(h, w).astype(np.int32)
        if (h, w) not in cache:
            cache[(h, w)] = (expansion(h), expansion(w))
        (long_r, rows), (long_c, cols) = cache[(h, w)]
        scaled = raw * 3
        scaled[long_r, :] = raw[long_r, :]
        scaled[:, long_c] = raw[:, long_c]
        image = np.ascontiguousarray(scaled[rows][:, cols])
        cbf = fabio.cbfimage.CbfImage(data=image, header={
            "_array_data.header_convention": "PILATUS_1.2",
            "_array_data.header_contents": HEADER,
        })
        cbf.write(f"{output}_{n:0{digits}d}.cbf")


if __name__ == "__main__":
    main()
