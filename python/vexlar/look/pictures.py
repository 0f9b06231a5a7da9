# SPDX-License-Identifier: BSD-3-Clause
"""The two pictures of vexlar-look, drawn with matplotlib's Agg renderer (no
display needed) and returned as PNG bytes.

run.png, the run at a glance. The figure has a fixed size in pixels and its image
axes a fixed place, so that one image pixel is one PNG pixel: image coordinate
(x, y), DIALS's (pixel i spans x = i..i + 1, y grows down the slow axis), falls on
PNG column RUN_LEFT + x and row RUN_TOP + y (see run_png_pixel). Nothing crops the
figure on saving. Masked pixels are MASK_COLOUR, the beam centre a hollow
BEAM_COLOUR circle (the pixels under the centre stay in sight), the rotation axis an
AXIS_COLOUR line through it and the axis's mirror image a dotted MIRROR_COLOUR line;
these are drawn without anti-aliasing, so their pixels hold exactly those colours
(see _png). To the right, an inset shows the set_up.INSET_HALF pixels either way of
the beam centre at INSET_SCALE PNG pixels a pixel (see inset_png_pixel), where the
direct beam shows on the circle or beside it; below it, the figures of set_up.check:
how far the brightest spot there lies from the centre, and which line the spots
agree with.

frames.png, the frames over the rotation angle. Its panels share the x axis, which
runs from the start of the first frame to the end of the last on a fixed span of
PNG columns (see frames_png_column); frame numbers are on the top axis. Missing
frames are shaded; a frame that stands out gets a STANDOUT_COLOUR dot on every
panel, drawn without anti-aliasing.
"""

from __future__ import annotations

import contextlib
import io
import math

import numpy as np

from vexlar.cli.command_line import Refusal
from vexlar.look import set_up

# run.png: figure and image axes in PNG pixels (at DPI dots per inch).
DPI = 100
RUN_LEFT, RUN_TOP = 70, 70
RUN_RIGHT_MARGIN, RUN_BOTTOM_MARGIN = 370, 90
MASK_COLOUR = (0, 255, 255)
BEAM_COLOUR = (0, 255, 0)
AXIS_COLOUR = (51, 153, 255)
MIRROR_COLOUR = (190, 190, 190)
RING_COLOUR = "white"
# The beam-centre circle's diameter, PNG pixels.
BEAM_MARK_PX = 14
# The inset: its left edge this far right of the image, at the image's top; each
# pixel INSET_SCALE PNG pixels wide.
INSET_GAP = 110
INSET_SCALE = 4
INSET_PX = 2 * set_up.INSET_HALF * INSET_SCALE

# What the pictures need beyond NumPy: (module, Debian package, pip's name).
NEEDED = (("matplotlib", "python3-matplotlib", "matplotlib"), ("PIL", "python3-pil", "Pillow"))

# frames.png
FRAMES_WIDTH, FRAMES_LEFT, FRAMES_RIGHT = 1000, 90, 30
FRAMES_TOP, PANEL_HEIGHT, PANEL_GAP, FRAMES_BOTTOM = 90, 120, 16, 60
CURVE_COLOUR = "#1f4e99"
STANDOUT_COLOUR = (255, 0, 0)
MISSING_SHADE = "#bbbbbb"

# Resolutions (A) offered as rings; those that fall on the image are drawn.
RING_RESOLUTIONS = (20, 10, 5, 4, 3, 2.5, 2, 1.5, 1.2, 1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.45, 0.4,
                    0.35, 0.3, 0.25, 0.2, 0.15, 0.1)
MAX_RINGS = 5


def require() -> None:
    """Returns when the modules of NEEDED can be imported; else Refusal naming the
    missing one and its packages, so that a run is refused before its frames are
    read rather than after."""
    import importlib

    for module, debian, pip in NEEDED:
        try:
            importlib.import_module(module)
        except ImportError:
            raise Refusal(f"the pictures need {module}, which this Python cannot import: "
                          f"install it (Debian: {debian}; pip: {pip})") from None


def _matplotlib():
    """matplotlib.pyplot on the Agg renderer, which needs no display."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


@contextlib.contextmanager
def _plain_text():
    """Within: every text is drawn as written. A run's name may hold '$' (a root
    a$b$c, a file x$^$y.nxs), which matplotlib's math parser would take for
    mathematics: drawn in italics, or refused."""
    import matplotlib

    with matplotlib.rc_context({"text.parse_math": False}):
        yield


def _rgb(colour) -> tuple:
    """An (r, g, b) of 0-255 as matplotlib's 0-1 fractions."""
    return tuple(v / 255.0 for v in colour)


def run_png_size(width: int, height: int) -> tuple[int, int]:
    """The (width, height) in pixels of run.png for an image of width x height."""
    return RUN_LEFT + width + RUN_RIGHT_MARGIN, RUN_TOP + height + RUN_BOTTOM_MARGIN


def run_png_pixel(x: float, y: float) -> tuple[float, float]:
    """The PNG (column, row) coordinate of image coordinate (x, y); image pixel (i, j)
    covers PNG pixel (RUN_LEFT + i, RUN_TOP + j)."""
    return RUN_LEFT + x, RUN_TOP + y


def inset_box(width: int) -> tuple[int, int, int]:
    """The inset's (left column, top row, side) in PNG pixels, for an image `width`
    pixels wide."""
    return RUN_LEFT + width + INSET_GAP, RUN_TOP, INSET_PX


def inset_png_pixel(width: int, centre, x: float, y: float) -> tuple[float, float]:
    """The PNG (column, row) coordinate in the inset of image coordinate (x, y), for
    an image `width` pixels wide and the beam centre `centre` (the inset's middle)."""
    left, top, _ = inset_box(width)
    return (left + (x - centre[0] + set_up.INSET_HALF) * INSET_SCALE,
            top + (y - centre[1] + set_up.INSET_HALF) * INSET_SCALE)


def ring_radius(d: float, wavelength: float, distance: float, pixel_mm: float) -> float | None:
    """The radius in pixels of the ring of resolution `d` A on a flat detector square
    to the beam at `distance` mm: 2 theta = 2 asin(wavelength / 2d), radius = distance
    x tan(2 theta); None where no ring exists (wavelength > 2d)."""
    s = wavelength / (2.0 * d)
    if s >= 1:
        return None
    two_theta = 2.0 * math.asin(s)
    if two_theta >= math.pi / 2:
        return None
    return distance * math.tan(two_theta) / pixel_mm


def rings(run) -> list[tuple[float, float]]:
    """The resolution rings (d, radius px) to draw: of RING_RESOLUTIONS those whose
    ring reaches the image, at most MAX_RINGS spread from the centre outwards."""
    cx, cy = run.beam_centre
    corners = [math.hypot(x - cx, y - cy) for x in (0, run.width) for y in (0, run.height)]
    reach = max(corners)
    found = []
    for d in RING_RESOLUTIONS:
        r = ring_radius(d, run.wavelength, run.distance, run.pixel_mm)
        if r is not None and 0.1 * reach <= r <= reach:
            found.append((d, r))
    if len(found) <= MAX_RINGS:
        return found
    chosen = []
    for k in range(1, MAX_RINGS + 1):
        target = reach * k / MAX_RINGS
        best = min(found, key=lambda item: abs(item[1] - target))
        if best not in chosen:
            chosen.append(best)
    return sorted(chosen, key=lambda item: item[1])


def axis_direction(axis) -> tuple[float, float] | None:
    """The direction on the image (x, y) of the rotation axis `axis` in DIALS's
    laboratory frame (fast axis +x, slow axis -y, beam along -z): its projection
    (ax, -ay), normalised; None for an axis along the beam."""
    dx, dy = float(axis[0]), -float(axis[1])
    length = math.hypot(dx, dy)
    return None if length < 1e-6 else (dx / length, dy / length)


def display_scale(projection: np.ndarray, trusted: np.ndarray) -> tuple[np.ndarray, float, float]:
    """The image on a logarithmic scale, log10(1 + counts), where a background of a
    few counts and spots of thousands both show, with its colour limits: the 1st
    percentile of the trusted pixels (so that the background is not black) and
    the brightest."""
    shown = np.log10(1.0 + np.maximum(projection, 0).astype(np.float32))
    values = shown[trusted]
    if values.size == 0:
        return shown, 0.0, 1.0
    low = float(np.percentile(values, 1))
    high = max(float(values.max()), low + 0.1)
    return shown, low, high


def _png(fig) -> bytes:
    """The figure as a PNG of at most 256 colours, a third of the size of the full
    colour one. Pillow's maximum-coverage palette keeps the colours that cover many
    pixels exactly (the mask, the marks, the colour scale's steps) and moves the
    rest, the blends of anti-aliased text and rings, by a few units of 255."""
    from PIL import Image

    fig.canvas.draw()
    rgb = Image.frombuffer("RGBA", fig.canvas.get_width_height(),
                           bytes(fig.canvas.buffer_rgba()), "raw", "RGBA", 0, 1).convert("RGB")
    palette = rgb.quantize(colors=256, method=Image.Quantize.MAXCOVERAGE,
                           dither=Image.Dither.NONE)
    buffer = io.BytesIO()
    palette.save(buffer, format="PNG", optimize=True)
    return buffer.getvalue()


def _beam_mark(ax, cx: float, cy: float) -> None:
    """The hollow beam-centre circle at (cx, cy) on `ax`."""
    ax.plot([cx], [cy], marker="o", markersize=BEAM_MARK_PX * 72 / DPI, fillstyle="none",
            markeredgewidth=2.0 * 72 / DPI, color=_rgb(BEAM_COLOUR), antialiased=False,
            linestyle="none")


def _percent(share) -> str:
    return "-" if share is None else f"{100 * share:.2f} %"


def set_up_lines(found: dict) -> list[str]:
    """The lines under the inset for set_up.check's figures `found`."""
    offset = found["beam_spot_offset"]
    lines = [f"inset: {set_up.INSET_HALF} px either way of the",
             f"beam centre, {INSET_SCALE} x magnified",
             "brightest spot here: " + ("none" if offset is None else
                                       f"{offset:.1f} px from the centre")]
    if found["bright_along_axis"] is None and found["bright_along_mirror"] is None:
        return lines + ["the axis is its own mirror image"]
    verdict = {"axis": "the spots agree with the axis",
               "mirror": "the spots agree with the MIRRORED axis",
               None: "the spots do not tell the axis"}[found["spots_agree_with"]]
    return lines + ["bright pixels along the axis: " + _percent(found["bright_along_axis"]),
                    "along its mirror image (dotted): " + _percent(found["bright_along_mirror"]),
                    verdict]


def draw_run(run, projection: np.ndarray, title: str, found: dict) -> bytes:
    """run.png of `run` (see the module's docstring) for the maximum projection
    `projection` (counts, rows), titled `title`, with set_up.check's figures
    `found`."""
    with _plain_text():
        return _draw_run(run, projection, title, found)


def _draw_run(run, projection: np.ndarray, title: str, found: dict) -> bytes:
    plt = _matplotlib()
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    width, height = run.width, run.height
    fig_w, fig_h = run_png_size(width, height)
    fig = plt.figure(figsize=(fig_w / DPI, fig_h / DPI), dpi=DPI, facecolor="white")
    ax = fig.add_axes([RUN_LEFT / fig_w, 1 - (RUN_TOP + height) / fig_h, width / fig_w,
                       height / fig_h])
    shown, low, high = display_scale(projection, run.trusted)
    cmap = plt.get_cmap("inferno").copy()
    cmap.set_bad(_rgb(MASK_COLOUR))
    image = ax.imshow(np.ma.masked_array(shown, mask=~run.trusted), cmap=cmap, vmin=low,
                      vmax=high, extent=(0, width, height, 0), interpolation="nearest",
                      resample=False, origin="upper")
    ax.set_xlim(0, width)
    ax.set_ylim(height, 0)
    ax.set_xlabel("x (pixels, fast axis)")
    ax.set_ylabel("y (pixels, slow axis)")
    ax.set_title(title, fontsize=9, loc="left")

    cx, cy = run.beam_centre
    for d, r in rings(run):
        ax.add_patch(plt.Circle((cx, cy), r, fill=False, color=RING_COLOUR, lw=0.8, ls="--",
                                alpha=0.8))
        # The label sits where the ring crosses the image, up and right first.
        for angle in (-45, -135, 45, 135, 0, 180, -90, 90):
            lx = cx + r * math.cos(math.radians(angle))
            ly = cy + r * math.sin(math.radians(angle))
            if 8 <= lx <= width - 30 and 8 <= ly <= height - 8:
                ax.text(lx, ly, f"{d:g} Å", color=RING_COLOUR, fontsize=7, ha="left",
                        va="bottom")
                break

    direction = axis_direction(run.axis)
    mirror = set_up.mirrored(direction) if direction is not None else None
    reach = 2.0 * (width + height)
    if mirror is not None:
        ax.plot([cx - reach * mirror[0], cx + reach * mirror[0]],
                [cy - reach * mirror[1], cy + reach * mirror[1]],
                color=_rgb(MIRROR_COLOUR), lw=1.0, ls=(0, (2, 4)), antialiased=False)
    if direction is not None:
        ax.plot([cx - reach * direction[0], cx + reach * direction[0]],
                [cy - reach * direction[1], cy + reach * direction[1]],
                color=_rgb(AXIS_COLOUR), lw=1.5, antialiased=False, solid_capstyle="butt")
    _beam_mark(ax, cx, cy)
    ax.set_xlim(0, width)
    ax.set_ylim(height, 0)

    # The inset: the same image around the beam centre, each pixel a square.
    left, top, side = inset_box(width)
    inset = fig.add_axes([left / fig_w, 1 - (top + side) / fig_h, side / fig_w, side / fig_h])
    inset.imshow(np.ma.masked_array(shown, mask=~run.trusted), cmap=cmap, vmin=low, vmax=high,
                 extent=(0, width, height, 0), interpolation="nearest", resample=False,
                 origin="upper")
    _beam_mark(inset, cx, cy)
    inset.set_xlim(cx - set_up.INSET_HALF, cx + set_up.INSET_HALF)
    inset.set_ylim(cy + set_up.INSET_HALF, cy - set_up.INSET_HALF)
    inset.set_xticks([])
    inset.set_yticks([])
    fig.text(left / fig_w, 1 - (top + side + 8) / fig_h, "\n".join(set_up_lines(found)),
             fontsize=8, va="top", linespacing=1.4)

    bar = fig.add_axes([(RUN_LEFT + width + 12) / fig_w, 1 - (RUN_TOP + height) / fig_h,
                        14 / fig_w, height / fig_h])
    colourbar = fig.colorbar(image, cax=bar)
    ticks = [t for t in (0, 1, 10, 100, 1000, 10000, 100000, 1000000)
             if low <= math.log10(1 + t) <= high]
    colourbar.set_ticks([math.log10(1 + t) for t in ticks])
    colourbar.set_ticklabels([f"{t:g}" for t in ticks])
    colourbar.set_label("counts (maximum over the frames)", fontsize=8)
    handles = [Patch(color=_rgb(MASK_COLOUR), label="masked"),
               Line2D([], [], color=_rgb(BEAM_COLOUR), marker="o", fillstyle="none", ls="none",
                      mew=2, label=f"beam centre ({cx:.1f}, {cy:.1f})"),
               Line2D([], [], color=_rgb(AXIS_COLOUR), lw=1.5, label="rotation axis"),
               Line2D([], [], color=_rgb(MIRROR_COLOUR), lw=1.0, ls=(0, (2, 4)),
                      label="its mirror image"),
               Line2D([], [], color="black", lw=0.8, ls="--", label="resolution rings")]
    fig.legend(handles=handles, loc="lower left", ncol=5, fontsize=8, frameon=False,
               bbox_to_anchor=(RUN_LEFT / fig_w, 0.0))
    data = _png(fig)
    plt.close(fig)
    return data


def frames_png_size(panels: int) -> tuple[int, int]:
    """(width, height) in pixels of frames.png with `panels` panels."""
    return FRAMES_WIDTH, FRAMES_TOP + panels * PANEL_HEIGHT + (panels - 1) * PANEL_GAP + \
        FRAMES_BOTTOM


def frames_png_column(angle: float, low: float, high: float) -> float:
    """The PNG column of rotation angle `angle` on frames.png whose x axis runs from
    `low` to `high` degrees."""
    span = FRAMES_WIDTH - FRAMES_LEFT - FRAMES_RIGHT
    return FRAMES_LEFT + (angle - low) / (high - low) * span


def angle_span(run, numbers) -> tuple[float, float]:
    """The x axis of frames.png: from the start of the first of `numbers` to the end
    of the last (a frame's width either side when they are one frame)."""
    starts = [run.angles[n][0] for n in numbers]
    ends = [run.angles[n][0] + run.angles[n][1] for n in numbers]
    return min(starts), max(ends)


PANELS = (("total_counts", "total counts"), ("brightest_pixel", "brightest pixel"),
          ("saturated_pixels", "saturated pixels"), ("background", "background level"),
          ("centre_shift", "centre of counts\nminus its median, px"))


def missing_spans(run, records) -> list[tuple[float, float]]:
    """The angles (start, end) shaded as missing: one span for each unbroken run of
    records without data, so that a file of 65,535 frames holding 10 draws one span,
    not 65,525."""
    spans = []
    previous = None
    for r in records:
        if r["total_counts"] is None:
            start, width = run.angles[r["number"]]
            if previous is not None and previous == r["number"] - 1 and spans:
                spans[-1] = (spans[-1][0], start + width)
            else:
                spans.append((start, start + width))
            previous = r["number"]
    return spans


def draw_frames(run, records: list, title: str) -> bytes:
    """frames.png of `records` (frames.json's per-frame records, in order) of `run`."""
    with _plain_text():
        return _draw_frames(run, records, title)


def _draw_frames(run, records: list, title: str) -> bytes:
    plt = _matplotlib()
    numbers = [r["number"] for r in records]
    low, high = angle_span(run, numbers)
    fig_w, fig_h = frames_png_size(len(PANELS))
    fig = plt.figure(figsize=(fig_w / DPI, fig_h / DPI), dpi=DPI, facecolor="white")
    mids = np.array([run.angles[n][0] + run.angles[n][1] / 2 for n in numbers])
    centres = [r["centre_of_counts"] or [None, None] for r in records]
    x_centres = [c[0] for c in centres if c[0] is not None]
    y_centres = [c[1] for c in centres if c[1] is not None]
    median_centre = (np.median(x_centres) if x_centres else 0.0,
                     np.median(y_centres) if y_centres else 0.0)

    def values(key):
        if key == "centre_shift":
            return np.array([math.nan if c[0] is None else
                             math.hypot(c[0] - median_centre[0], c[1] - median_centre[1])
                             for c in centres])
        return np.array([math.nan if r[key] is None else float(r[key]) for r in records])

    first_panel = None
    span = FRAMES_WIDTH - FRAMES_LEFT - FRAMES_RIGHT
    for index, (key, label) in enumerate(PANELS):
        top = FRAMES_TOP + index * (PANEL_HEIGHT + PANEL_GAP)
        ax = fig.add_axes([FRAMES_LEFT / fig_w, 1 - (top + PANEL_HEIGHT) / fig_h, span / fig_w,
                           PANEL_HEIGHT / fig_h], sharex=first_panel)
        first_panel = first_panel or ax
        y = values(key)
        for start, end in missing_spans(run, records):
            ax.axvspan(start, end, color=MISSING_SHADE, lw=0)
        ax.plot(mids, y, color=CURVE_COLOUR, lw=1.0, marker="." if len(mids) <= 200 else None,
                markersize=3)
        out = [i for i, r in enumerate(records) if r.get("stands_out")]
        if out:
            ax.plot(mids[out], y[out], linestyle="none", marker="o", markersize=6,
                    color=_rgb(STANDOUT_COLOUR), antialiased=False)
        # From zero, so that the frame-to-frame scatter of a good run looks as small
        # as it is; the brightest pixel's axis reaches the saturation, drawn dashed.
        top = np.nanmax(y, initial=0.0) if np.any(np.isfinite(y)) else 0.0
        floor = {"brightest_pixel": run.saturation, "centre_shift": 5.0}.get(key, 1.0)
        top = max(top, floor)
        ax.set_ylim(-0.05 * top, 1.1 * top)
        if key == "brightest_pixel":
            ax.axhline(run.saturation, color="black", lw=0.7, ls="--")
            ax.text(low, run.saturation, " saturation", fontsize=7, va="bottom")
        ax.set_ylabel(label, fontsize=8)
        ax.tick_params(labelsize=8)
        ax.grid(True, lw=0.3, color="#dddddd")
        if index < len(PANELS) - 1:
            ax.tick_params(labelbottom=False)
        else:
            ax.set_xlabel("rotation angle (degrees)", fontsize=9)
    first_panel.set_xlim(low, high)
    n0 = numbers[0]
    start0, width0 = run.angles[n0]
    # Frame number N's tick stands at the middle of frame N.
    top_axis = first_panel.secondary_xaxis(
        "top", functions=(lambda a: n0 - 0.5 + (a - start0) / width0,
                          lambda n: start0 + (n - n0 + 0.5) * width0))
    top_axis.set_xlabel("frame number", fontsize=9)
    top_axis.tick_params(labelsize=8)
    standing = [f"{r['number']} ({', '.join(r['stands_out'])})" for r in records
                if r.get("stands_out")]
    missing = sum(1 for r in records if r["total_counts"] is None)
    note = (f"standing out: {', '.join(standing[:8])}{' ...' if len(standing) > 8 else ''}"
            if standing else "no frame stands out")
    fig.text(FRAMES_LEFT / fig_w, 1 - 12 / fig_h, title, fontsize=9, va="top")
    fig.text(FRAMES_LEFT / fig_w, 1 - 30 / fig_h,
             f"{note}; {missing} missing (shaded)", fontsize=9, va="top",
             color=_rgb(STANDOUT_COLOUR) if standing else "black")
    data = _png(fig)
    plt.close(fig)
    return data
