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
- an unpolarised beam, whose probe is the electron wherever dxtbx models probes.

understand() never raises: a file it cannot read is not vexlar's.
"""

from __future__ import annotations

from dxtbx.format.FormatNXmx import FormatNXmx
from dxtbx.model import SimplePxMmStrategy

from vexlar.detector import counts
from vexlar.formats.FormatCBFMiniVexlar import Probe, as_electron_beam
from vexlar.formats.nxmx_file import is_vexlar_nxmx, saturated_value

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

    def _beam(self, index=None):
        """The stock beam of the file's wavelength, unpolarised, an electron beam
        wherever dxtbx has probes."""
        beam = super()._beam(index)
        beam.set_polarization_fraction(0.5)
        return as_electron_beam(beam, Probe)
