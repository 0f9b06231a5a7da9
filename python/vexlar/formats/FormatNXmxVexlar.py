# SPDX-License-Identifier: BSD-3-Clause
"""A dxtbx format class for the NXmx files that vexlar-nxmx writes, for a dxtbx
that has no electron NXmx class of its own.

vexlar-nxmx's file says `/entry/source/probe = electron`. A dxtbx with an electron
NXmx class (FormatNXmxED) reads it through that class: no detector efficiency
correction, no parallax correction, an unpolarised beam. dxtbx up to 3.11
(Debian's, under DIALS 3.12) has none and reads the file as an X-ray detector:
from the sensor (Si, 0.030 mm) and the wavelength (0.025 A) it takes an
attenuation of mu = 0.0205 mm^-1, a detector efficiency of 0.000614 by which
dials.integrate divides every intensity, and a parallax correction; and a beam
polarised as at a synchrotron. The efficiency alone leaves every integrated
intensity 1630 x its counts with the variance of the counts, so that no group of
reflections reaches the mean I/variance that dials.scale's error model asks for:
the error model is never refined and the merged sigmas come out wrong.

This class claims exactly vexlar-nxmx's files (an NXmx entry whose
/entry/conversion/program is "vexlar-nxmx"), and only where dxtbx lacks the
electron class; where dxtbx has it, it claims nothing and the file goes on to that
class. It reads the file as the stock class does and then presents:
- each panel with no attenuation (mu = 0: dials.integrate applies no efficiency
  correction) and no parallax correction;
- a trusted range of (-0.5, cap - 0.5) in the file's units, cap being the file's
  saturation_value + 1 (vexlar-nxmx writes the largest value below the cap: 11810
  counts x the frames summed for the counter's own cap):
  every pixel at the cap is untrusted and flags its reflection as overloaded under
  the exclusive (dxtbx up to 3.11) and the inclusive (3.12 on) convention alike, and
  a missing frame's -1 is not trusted;
- an unpolarised beam, whose probe is the electron wherever dxtbx models probes;
- the pixels read chunk by chunk through vexlar's checked decoders
  (vexlar.formats.nxmx_chunks) instead of HDF5's filter, which dies (SIGSEGV) on a
  damaged bitshuffle chunk: a damaged frame, or one whose pixels fail the file's
  frame checksum, raises DamagedFrame naming the file, the frame and the reason,
  which DIALS's programs print as one line; a frame never written reads as -1 in
  every pixel, as before;
- a file with frames missing as one sweep for each unbroken run of frames, split at
  every gap as dials.import splits the CBF files of the same run: a reflection
  recorded across a gap becomes a partial in each sweep, not one fully recorded
  reflection missing the gap's counts. dxtbx 3.11 makes one imageset a file for a
  multi-image format and gives a format class no say in how it becomes
  experiments, so the class wraps ExperimentListFactory.from_imageset_and_crystal
  (where dxtbx.import and every DIALS program build experiments from image files)
  for its own imagesets alone: each sweep is a slice of the file's imageset, which
  experiment files record by its single_file_indices and read back as such.

understand() never raises: a file it cannot read is not vexlar's.
"""

from __future__ import annotations

import h5py
import numpy as np
from dxtbx.format.FormatNXmx import FormatNXmx
from dxtbx.model import SimplePxMmStrategy

from vexlar.detector import counts
from vexlar.description.experiment import runs_of
from vexlar.formats import nxmx_chunks
from vexlar.formats.FormatCBFMiniVexlar import Probe, as_electron_beam
from vexlar.formats.nxmx_file import FileError, frames, is_vexlar_nxmx, saturated_value

try:  # DIALS's programs print a Sorry as one line, not as a crash to report
    from libtbx.utils import Sorry
except ImportError:  # pragma: no cover - dxtbx without libtbx
    Sorry = Exception


class DamagedFrame(Sorry, nxmx_chunks.DamagedFrame):
    """A damaged frame as DIALS's programs report it: "Sorry: FILE: frame N: reason"."""


class FieldRefused(Sorry, FileError):
    """A field of the file that breaks its rule, as DIALS's programs report it:
    "Sorry: FILE: FIELD: reason"."""


# The name under which dxtbx registers its electron NXmx class, where it has one.
STOCK_ELECTRON_CLASS = "FormatNXmxED"


def dxtbx_has_electron_nxmx_class() -> bool:
    """True where dxtbx registers an electron NXmx class, which reads vexlar-nxmx's
    files right by itself."""
    from dxtbx.format.Registry import get_format_class_index

    return STOCK_ELECTRON_CLASS in get_format_class_index()


class FormatNXmxVexlar(FormatNXmx):
    """vexlar-nxmx's NXmx files where dxtbx has no electron NXmx class: see the
    module's docstring."""

    @staticmethod
    def understand(image_file):
        """True for a file vexlar-nxmx wrote, unless dxtbx has its own electron NXmx
        class; False for anything else, also for a file that cannot be read."""
        try:
            return not dxtbx_has_electron_nxmx_class() and is_vexlar_nxmx(image_file)
        except Exception:  # noqa: BLE001 - no file may break format detection
            return False

    def _start(self):
        super()._start()
        trusted = counts.trusted_range(saturated_value(self._image_file))
        for panel in self._detector_model:
            panel.set_mu(0.0)
            panel.set_px_mm_strategy(SimplePxMmStrategy())
            panel.set_trusted_range(trusted)
        self._frames = None
        with h5py.File(self._image_file, swmr=True) as f:
            self._written = self._checked(frames, f).written_indices()

    def _checked(self, read, f):
        """read(f), a FileError raised as FieldRefused naming the file."""
        try:
            return read(f)
        except FileError as error:
            raise FieldRefused(f"{self._image_file}: {error}") from None

    def unbroken_runs(self) -> list[tuple[int, int]]:
        """The runs (first, last) of frame indices (from 0) that hold data, split at
        every frame never written."""
        return runs_of(self._written)

    def get_raw_data(self, index):
        """Frame `index` (from 0) as one flex.int panel, read through the checked
        decoders; -1 in every pixel for a frame never written. Raises DamagedFrame
        (an nxmx_chunks.DamagedFrame and a Sorry) naming the file and the frame for a
        damaged one."""
        from scitbx.array_family import flex

        if self._frames is None:
            if self._cached_file_handle is None:
                self._cached_file_handle = h5py.File(self._image_file, swmr=True)
            self._frames = self._checked(frames, self._cached_file_handle)
        held = self._frames
        try:
            values = held.read(index)
        except nxmx_chunks.DamagedFrame as error:
            raise DamagedFrame(f"{self._image_file}: {error}") from None
        if values is None:
            values = np.full((held.height, held.width), -1, dtype=np.int32)
        return (flex.int(np.ascontiguousarray(values, dtype=np.int32)),)

    def _beam(self, index=None):
        """The stock beam of the file's wavelength, unpolarised, an electron beam
        wherever dxtbx has probes."""
        beam = super()._beam(index)
        beam.set_polarization_fraction(0.5)
        return as_electron_beam(beam, Probe)


def _split_at_gaps(build):
    """ExperimentListFactory.from_imageset_and_crystal that makes one sweep for each
    unbroken run of a vexlar-nxmx file's frames (FormatNXmxVexlar.unbroken_runs)
    where it is handed the whole file as one sequence; anything else goes to
    `build` as it is."""
    from dxtbx.imageset import ImageSequence
    from dxtbx.model.experiment_list import ExperimentList

    def from_imageset_and_crystal(imageset, crystal, load_models=True):
        if isinstance(imageset, ImageSequence) and imageset.get_format_class() is not None \
                and issubclass(imageset.get_format_class(), FormatNXmxVexlar) \
                and imageset.get_scan() is not None \
                and imageset.get_scan().get_image_range()[0] == 1:
            instance = imageset.get_format_class().get_instance(imageset.paths()[0])
            runs = instance.unbroken_runs()
            if len(imageset) == instance.get_num_images() and runs != [(0, len(imageset) - 1)]:
                experiments = ExperimentList()
                for first, last in runs:
                    experiments.extend(build(imageset[first:last + 1], crystal, load_models))
                return experiments
        return build(imageset, crystal, load_models)

    from_imageset_and_crystal.splits_vexlar_nxmx_gaps = True
    return from_imageset_and_crystal


def _install_split():
    from dxtbx.model.experiment_list import ExperimentListFactory

    built = ExperimentListFactory.from_imageset_and_crystal
    if not getattr(built, "splits_vexlar_nxmx_gaps", False):
        ExperimentListFactory.from_imageset_and_crystal = staticmethod(_split_at_gaps(built))


_install_split()
