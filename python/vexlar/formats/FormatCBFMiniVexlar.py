# SPDX-License-Identifier: BSD-3-Clause
"""A dxtbx format class for the CBF files that vexlar writes.

vexlar turns the read-out of a Timepix quad (four 256 x 256 chips, whose inner-edge
pixels are three pixels wide but read out as one value) into an image on the true
55 um grid: every long read-out line becomes three lines, so 512 x 512 becomes
516 x 516. An ordinary pixel holds X times its counts (X is the long-pixel divisor,
-X, default 3) and each of the three pixels made from a long pixel holds the long
pixel's raw count. The files carry a fixed PILATUS_1.2 mini-header whose distance,
beam centre and angles are placeholders.

This class claims exactly those files and presents them to DIALS as a counting
detector, whatever -X was:
- pixel values in counts: the class finds X from each image as the greatest common
  divisor of its ordinary pixels (see vexlar.detector.counts for the rule on frames
  too sparse to tell) and divides every value by it, rounding down; values below 0
  (the marked lines of denoised files) stay -1;
- gain 1, and a trusted range of (-0.5, 11809.5): every count below the counter's
  saturation of 11810 is trusted under the exclusive (dxtbx up to 3.11) and the
  inclusive (3.12 on) convention alike, -1 is not, and a saturated pixel is masked
  and flags the reflections on it as overloaded. Files that hold sums of S frames
  (-s S) saturate at S x 11810 counts: give
  geometry.detector.panel.trusted_range=-0.5,S x 11810 - 0.5 to dials.import
  (for -s 10: -0.5,118099.5);
- one panel of the expanded size, 0.055 mm pixels, fast +x and slow -y, with the
  widened chip cross masked: its pixels are copies of one long read-out pixel, not
  independent counts;
- an unpolarised beam of the header's wavelength, whose probe is the electron
  wherever dxtbx models probes (3.16 on);
- a single-axis goniometer and a placeholder scan of 1 degree per file, numbered from
  the file name, so that a series forms one sweep that
  geometry.scan.oscillation=START,WIDTH then replaces.

understand() never raises and costs the same for any file: a crafted header with
huge or malformed dimensions is simply not vexlar's.

The experiment description (docs/experiment.md) replaces every placeholder. It is
found from the file's own name: cbf/xtal_007.cbf is described by
cbf/xtal.vexlar.json, written by vexlar-experiment. With it, each file takes its
angles from its number (missing files keep their place), and the axis, distance,
beam centre, wavelength, the -X and -s of the run (divisor and saturation) and the
user's untrusted regions (added to the chip cross) come from the description; all
files of the run share one geometry, so that the sweeps of a run with missing files
index together. Without one, a logged warning says so once. A file that the
description beside it does not describe (another number, a file it lists as missing,
another name than its template gives, an image that is not the expansion of its
read-out: a stale description of an earlier run with the same root) keeps the
placeholders, with a warning that says why. A file the description leaves out
(frames.excluded) is claimed by FormatCBFMiniVexlarExcluded, which dxtbx does not
read: it is left out as a missing file is.
"""

from __future__ import annotations

from dxtbx import flumpy
from dxtbx.format.Format import abstract
from dxtbx.format.FormatCBF import FormatCBF
from dxtbx.format.FormatCBFMini import FormatCBFMini
from dxtbx.model import SimplePxMmStrategy
from dxtbx.model.scan_helpers import scan_helper_image_files

from vexlar.detector import counts
from vexlar.description import experiment
from vexlar.detector.geometry import PIXEL_MM, cross_lines, readout_size
from vexlar.formats.cbf_file import VEXLAR_HEADER

try:  # dxtbx 3.16 on: a beam has a probe, and DIALS corrects by it
    from dxtbx.model import Probe
except ImportError:  # dxtbx 3.11 knows only X-rays
    Probe = None

PLACEHOLDER_OSCILLATION_DEG = 1.0
# The exposure a scan reports when none is known, as dxtbx's classes do for files
# that do not say it.
UNKNOWN_EXPOSURE_S = 0.0
# vexlar writes read-outs of at most 65535 lines: longer dimensions are not its own.
MAX_READOUT = 65535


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
    section gives; 0 for one it does not give within its first 64 KiB, or gives
    with more than MAX_DIMENSION_DIGITS digits."""
    with FormatCBF.open_file(image_file, "rb") as fh:
        return experiment.cbf_dimensions(fh.read(experiment.CBF_HEAD_BYTES))


def is_expanded_dimension(size: int) -> bool:
    """True when `size` is the expansion of a read-out of 1 to MAX_READOUT lines."""
    readout = readout_size(size) if size > 0 else None
    return readout is not None and readout <= MAX_READOUT


class FormatCBFMiniVexlar(FormatCBFMini):
    """vexlar's CBF files from a Timepix quad: see the module's docstring."""

    @staticmethod
    def understand(image_file):
        """True for a file vexlar wrote: PILATUS_1.2 convention, vexlar's fixed
        header, and dimensions that are the expansion of a read-out of at most
        MAX_READOUT lines. False for anything else, also for a file that cannot
        be read: format detection goes on with other classes."""
        try:
            header = FormatCBF.get_cbf_header(image_file)
            if "_array_data.header_convention PILATUS_1.2" not in header:
                return False
            if tuple(header_lines(image_file)) != VEXLAR_HEADER:
                return False
            return all(is_expanded_dimension(size) for size in binary_dimensions(image_file))
        except Exception:  # noqa: BLE001 - no file may break format detection
            return False

    @classmethod
    def get_imageset(cls, input_filenames, *args, **kwargs):
        """dxtbx's imageset of `input_filenames`; Sorry for a list that holds a file
        its description leaves out. Files imported by name never do (the file is
        handed back unread, see FormatCBFMiniVexlarExcluded); a template
        (dials.import template=...) names every file in its range, and dxtbx would
        read them as one sweep with that file in it."""
        for name in input_filenames:
            if left_out_by(name) is not None:
                from libtbx.utils import Sorry

                raise Sorry(f"{name}: the experiment description "
                            f"{experiment.description_path(name)} leaves it out "
                            "(frames.excluded); import the files by name "
                            "(dials.import cbf/*.cbf), which passes over it")
        return super().get_imageset(input_filenames, *args, **kwargs)

    def _start(self):
        super()._start()
        nx = int(self._cif_header_dictionary["X-Binary-Size-Fastest-Dimension"])
        ny = int(self._cif_header_dictionary["X-Binary-Size-Second-Dimension"])
        self._image_size = (nx, ny)
        self._description = experiment.find_description(self._image_file, self._image_size)
        self._number = experiment.file_number(self._image_file)
        # Divisor, saturation and exposure of this file, when the description tells.
        self._counts = experiment.file_counts(self._description, self._number[1]) \
            if self._description and self._number else None

    def _detector(self):
        """One flat panel at the description's distance and beam centre (else the
        header's placeholders), with the chip cross and the description's untrusted
        regions masked, gain 1 and the trusted range of counts."""
        nx, ny = self._image_size
        described = self._description
        if described:
            distance_mm = described["detector"]["distance"]
            beam_x, beam_y = described["detector"]["beam_centre"]
            pixel_mm = described["detector"].get("pixel_size", PIXEL_MM)
        else:
            distance_mm = 1000.0 * float(self._cif_header_dictionary["Detector_distance"].split()[0])
            beam = self._cif_header_dictionary["Beam_xy"]
            beam_x, beam_y = (float(v) for v in beam.strip("()pixels ").replace(",", " ").split())
            pixel_mm = PIXEL_MM
        # The files do not say -s: without a description each holds one read-out.
        saturation = self._counts[1] if self._counts else counts.saturation()
        detector = self._detector_factory.simple(
            "PAD",
            distance_mm,
            (beam_x * pixel_mm, beam_y * pixel_mm),
            "+x",
            "-y",
            (pixel_mm, pixel_mm),
            (nx, ny),
            counts.trusted_range(saturation),
            [],
            px_mm=SimplePxMmStrategy(),
            gain=1.0,
        )
        panel = detector[0]
        panel.set_thickness(0.030)
        panel.set_material("Si")
        for start, end in cross_lines(readout_size(nx)):
            panel.add_mask(start, 0, end, ny)
        for start, end in cross_lines(readout_size(ny)):
            panel.add_mask(0, start, nx, end)
        if described:
            for rectangle in experiment.untrusted_rectangles(described, nx, ny):
                panel.add_mask(*rectangle)
        return detector

    def _beam(self):
        """An unpolarised beam of the description's wavelength (else the header's),
        along -z: of electrons, unless the description says X-rays."""
        xray = False
        if self._description:
            wavelength = self._description["beam"]["wavelength"]
            xray = self._description["beam"].get("probe") == "xray"
        else:
            wavelength = float(self._cif_header_dictionary["Wavelength"].split()[0])
        beam = self._beam_factory.make_polarized_beam(
            sample_to_source=(0.0, 0.0, 1.0),
            wavelength=wavelength,
            polarization=(0, 1, 0),
            polarization_fraction=0.5,
        )
        return beam if xray else as_electron_beam(beam, Probe)

    def _pixel_divisor(self, values) -> int:
        """The long-pixel divisor of the file: the description's -X (3 for a denoised
        file), else found from the image's values. A file that the description's
        divisor or sum does not fit (experiment.stale_counts: a description left from
        an earlier conversion) is warned of, once a description, and divided by the
        divisor it shows itself."""
        if self._counts:
            stale = experiment.stale_counts(self._description, values, self._number[1])
            if stale is None:
                return self._counts[0]
            path = experiment.description_path(self._image_file)
            experiment.warn_once("stale:" + path, f"vexlar: {self._image_file}: {stale}; "
                                 f"{experiment.STALE_ADVICE} ({path})")
        return counts.pixel_divisor(values)

    def get_raw_data(self):
        """The image in counts: vexlar's values divided by the run's long-pixel
        divisor (see the module's docstring)."""
        if self._raw_data is None:
            values = self._read_cbf_image().as_numpy_array()
            divisor = self._pixel_divisor(values)
            self._raw_data = flumpy.from_numpy(counts.to_counts(values, max(divisor, 1)))
        return self._raw_data

    def _goniometer(self):
        """The description's rotation axis (reversed for a backward turn); without a
        description a placeholder along +x, for geometry.goniometer.axes to replace."""
        if self._description:
            return self._goniometer_factory.known_axis(experiment.rotation(self._description)[0])
        return self._goniometer_factory.single_axis()

    def _scan(self):
        """With a description, the file's true angles from its number and its
        exposure (0 when the description gives none); without, a placeholder: file N
        covers N - 1 to N degrees, so that a numbered series is one sweep;
        geometry.scan.oscillation=START,WIDTH gives the real angles."""
        # The header's Exposure_period (0.1 s) is as fixed as the rest of it: no
        # exposure is known unless the description gives one.
        exposure = UNKNOWN_EXPOSURE_S
        index = scan_helper_image_files.image_to_index(str(self._image_file).split("/")[-1])
        start, width = (index - 1) * PLACEHOLDER_OSCILLATION_DEG, PLACEHOLDER_OSCILLATION_DEG
        if self._counts:
            start, width = experiment.file_oscillation(self._description, *self._number)
            if self._counts[2] is not None:
                exposure = self._counts[2]
        return self._scan_factory.single_file(self._image_file, exposure, start, width,
                                              index * exposure)


def left_out_by(image_file) -> dict | None:
    """The description beside `image_file` when it leaves that file out
    (frames.excluded; a denoised file never), else None."""
    known = experiment.file_number(image_file)
    if known is None or known[1]:
        return None
    description = experiment.find_description(image_file)
    if description is None or known[0] not in description["frames"].get("excluded", []):
        return None
    return description


@abstract
class FormatCBFMiniVexlarExcluded(FormatCBFMiniVexlar):
    """A file of a run whose description leaves it out (frames.excluded): claimed,
    so that no other class reads it, and abstract, so that dxtbx hands it back
    unread ("Unable to handle", which dials.import passes over). The run's other
    files keep their angles and the gap splits the sweep, as a missing file does."""

    @staticmethod
    def understand(image_file):
        try:
            description = left_out_by(image_file)
            if description is None:
                return False
            path = experiment.description_path(image_file)
            experiment.warn_once("excluded:" + path, f"vexlar: {path} leaves out files "
                                 f"{experiment.frame_list(description['frames']['excluded'])}: "
                                 "not read")
            return True
        except Exception:  # noqa: BLE001 - no file may break format detection
            return False


def as_electron_beam(beam, probe):
    """`beam` with its probe set to the electron when dxtbx has probes (`probe` is
    dxtbx.model.Probe, or None where dxtbx has none); `beam` itself either way."""
    set_probe = getattr(beam, "set_probe", None)
    if probe is not None and set_probe is not None:
        set_probe(probe.electron)
    return beam
