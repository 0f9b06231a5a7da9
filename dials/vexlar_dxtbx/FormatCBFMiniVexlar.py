# SPDX-License-Identifier: BSD-3-Clause
"""A dxtbx format class for the CBF files that vexlar writes.

vexlar turns the read-out of a Timepix quad (four 256 x 256 chips, whose inner-edge
pixels are three pixels wide but read out as one value) into an image on the true
55 um grid: every long read-out line becomes three lines, so 512 x 512 becomes
516 x 516. With the default long-pixel divisor (-X 3) an ordinary pixel holds three
times its counts and each of the three pixels made from a long pixel holds the long
pixel's whole count, so that all of them share one scale. The files carry a fixed
PILATUS_1.2 mini-header whose distance, beam centre and angles are placeholders.

This class claims exactly those files and models them for DIALS:
- one panel of the expanded size, 0.055 mm pixels, fast +x and slow -y;
- the widened chip cross masked: its pixels are copies of one long read-out pixel,
  not independent counts;
- gain 3 and a trusted range up to the counter maximum 11810 x 3, which assume
  -X 3 and no summing (-s 1). For other runs override both, for example for
  -s 10: geometry.detector.panel.gain=3 geometry.detector.panel.trusted_range=-1,354300;
- an unpolarised (electron) beam of the header's wavelength;
- a single-axis goniometer and a placeholder scan of 1 degree per file, numbered from
  the file name, so that a series forms one sweep that
  geometry.scan.oscillation=START,WIDTH then replaces.

The experiment description (docs/experiment.md) replaces every placeholder. It is
found from the file's own name: cbf/xtal_007.cbf is described by
cbf/xtal.vexlar.json, written by vexlar-experiment. With it, each file takes its
angles from its number (missing files keep their place), and the axis, distance,
beam centre, wavelength, the -X and -s of the run (gain and trusted range) and the
user's untrusted regions (added to the chip cross) come from the description; all
files of the run share one geometry, so that the sweeps of a run with missing files
index together. Without one, a logged warning says so once.
"""

from __future__ import annotations

from dxtbx.format.FormatCBF import FormatCBF
from dxtbx.format.FormatCBFMini import FormatCBFMini
from dxtbx.model import SimplePxMmStrategy
from dxtbx.model.scan_helpers import scan_helper_image_files

from vexlar_dxtbx import experiment
from vexlar_dxtbx.geometry import COUNTER_MAXIMUM, cross_lines, readout_size

# The header vexlar writes, line for line. CBFlib stores it as a CIF text field:
# it starts after a ';' and its lines end in CR LF.
VEXLAR_HEADER = (
    "# Detector: TIMEPIX, S/N 24-0109-F",
    "# Pixel_size 55e-6 m x 55e-6 m",
    "# Silicon sensor, thickness 0.000030 m",
    "# Exposure_time 0.0010000 s",
    "# Exposure_period 0.1000000 s",
    "# Tau = 9.0e-2 s",
    "# Count_cutoff 11000 counts",
    "# Threshold_setting: 60 keV",
    "# Gain_setting: low gain (vrf = -0.300)",
    "# N_excluded_pixels = 3072",
    "# Excluded_pixels: badpix_mask.tif",
    "# Flat_field: no_flat_fied_correction.tif",
    "# Trim_file: no_trim_file.bin",
    "# Image_path: /ramdisk/u40731/20141204/Fc-DCF/01/",
    "# Wavelength 0.02508 A",
    "# Detector_distance 0.30000 m",
    "# Detector_Voffset 0.00000 m",
    "# Beam_xy (256.00, 256.00) pixels",
)

PIXEL_MM = 0.055
LONG_PIXEL_DIVISOR = 3
PLACEHOLDER_OSCILLATION_DEG = 1.0


def header_lines(image_file) -> list[str]:
    """The lines of the file's _array_data.header_contents text field, without
    the ';' delimiters and line ends; [] when it has none."""
    text = FormatCBF.get_cbf_header(image_file).replace("\r\n", "\n")
    marker = "_array_data.header_contents\n;"
    start = text.find(marker)
    if start < 0:
        return []
    body = text[start + len(marker) :]
    end = body.find("\n;")
    return body[:end].split("\n") if end >= 0 else []


def binary_dimensions(image_file) -> tuple[int, int]:
    """The fastest and second dimensions that the MIME header of the file's binary
    section gives; (0, 0) when it gives none within its first 64 KiB."""
    with FormatCBF.open_file(image_file, "rb") as fh:
        head = fh.read(65536)
    head = head[: max(0, head.find(b"\x0c\x1a\x04\xd5"))].decode("ascii", "ignore")
    sizes = {}
    for line in head.splitlines():
        key, _, value = line.partition(":")
        if key in ("X-Binary-Size-Fastest-Dimension", "X-Binary-Size-Second-Dimension"):
            sizes[key] = int(value) if value.strip().isdigit() else 0
    return (
        sizes.get("X-Binary-Size-Fastest-Dimension", 0),
        sizes.get("X-Binary-Size-Second-Dimension", 0),
    )


class FormatCBFMiniVexlar(FormatCBFMini):
    """vexlar's CBF files from a Timepix quad: see the module's docstring."""

    @staticmethod
    def understand(image_file):
        """True for a file vexlar wrote: PILATUS_1.2 convention, vexlar's fixed
        header, and dimensions that are the expansion of a read-out."""
        header = FormatCBF.get_cbf_header(image_file)
        if "_array_data.header_convention PILATUS_1.2" not in header:
            return False
        if tuple(header_lines(image_file)) != VEXLAR_HEADER:
            return False
        return all(
            size > 0 and readout_size(size) is not None
            for size in binary_dimensions(image_file)
        )

    def _start(self):
        super()._start()
        nx = int(self._cif_header_dictionary["X-Binary-Size-Fastest-Dimension"])
        ny = int(self._cif_header_dictionary["X-Binary-Size-Second-Dimension"])
        self._image_size = (nx, ny)
        self._description = experiment.find_description(self._image_file)

    def _detector(self):
        """One flat panel at the description's distance and beam centre (else the
        header's placeholders), with the chip cross and the description's untrusted
        regions masked, and the gain and trusted range of the run's -X and -s."""
        nx, ny = self._image_size
        described = self._description
        if described:
            distance_mm = described["detector"]["distance"]
            beam_x, beam_y = described["detector"]["beam_centre"]
            gain, saturated = experiment.scale(described)
        else:
            distance_mm = 1000.0 * float(self._cif_header_dictionary["Detector_distance"].split()[0])
            beam = self._cif_header_dictionary["Beam_xy"]
            beam_x, beam_y = (float(v) for v in beam.strip("()pixels ").replace(",", " ").split())
            gain, saturated = LONG_PIXEL_DIVISOR, COUNTER_MAXIMUM * LONG_PIXEL_DIVISOR
        detector = self._detector_factory.simple(
            "PAD",
            distance_mm,
            (beam_x * PIXEL_MM, beam_y * PIXEL_MM),
            "+x",
            "-y",
            (PIXEL_MM, PIXEL_MM),
            (nx, ny),
            (-1, saturated),
            [],
            px_mm=SimplePxMmStrategy(),
            gain=float(gain),
        )
        panel = detector[0]
        panel.set_thickness(0.030)
        panel.set_material("Si")
        for start, end in cross_lines(readout_size(nx)):
            panel.add_mask(start, 0, end, ny)
        for start, end in cross_lines(readout_size(ny)):
            panel.add_mask(0, start, nx, end)
        if described:
            for rectangle in experiment.mask_rectangles(experiment.untrusted_mask(described, nx, ny)):
                panel.add_mask(*rectangle)
        return detector

    def _beam(self):
        """An unpolarised beam of the description's wavelength (else the header's),
        along -z."""
        if self._description:
            wavelength = self._description["beam"]["wavelength"]
        else:
            wavelength = float(self._cif_header_dictionary["Wavelength"].split()[0])
        return self._beam_factory.make_polarized_beam(
            sample_to_source=(0.0, 0.0, 1.0),
            wavelength=wavelength,
            polarization=(0, 1, 0),
            polarization_fraction=0.5,
        )

    def _goniometer(self):
        """The description's rotation axis (reversed for a backward turn); without a
        description a placeholder along +x, for geometry.goniometer.axes to replace."""
        if self._description:
            return self._goniometer_factory.known_axis(experiment.rotation(self._description)[0])
        return self._goniometer_factory.single_axis()

    def _scan(self):
        """With a description, the file's true angles from its number; without, a
        placeholder: file N covers N - 1 to N degrees, so that a numbered series is
        one sweep; geometry.scan.oscillation=START,WIDTH gives the real angles."""
        exposure = float(self._cif_header_dictionary["Exposure_period"].split()[0])
        index = scan_helper_image_files.image_to_index(str(self._image_file).split("/")[-1])
        start, width = (index - 1) * PLACEHOLDER_OSCILLATION_DEG, PLACEHOLDER_OSCILLATION_DEG
        number = experiment.file_number(self._image_file)
        if self._description and number:
            start, width = experiment.file_oscillation(self._description, *number)
            if "exposure" in self._description:
                exposure = self._description["exposure"] * self._description["frames"]["sum"]
        return self._scan_factory.single_file(self._image_file, exposure, start, width,
                                              index * exposure)
