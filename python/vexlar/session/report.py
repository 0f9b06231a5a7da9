# SPDX-License-Identifier: BSD-3-Clause
"""The session's report: one page to look at, from the database and the merge's
outcome, in two forms with the same content: OUT/report.html (with PNG pictures)
and OUT/report.md (a text table, the pictures linked).

- a row per run: frames, sweep, beam centre found and how (and how far vexlar-look's
  check puts the direct beam's spot from it), spots indexed, cell,
  resolution, I/sigma, in the merge or out and why (the step and reason of a run that
  failed, the merge's reason for one it left out);
- the merge: crystals in, space group, completeness, CC1/2, I/sigma, resolution;
- report-cells.png: the cells of every processed run plotted against each other,
  one point a run, the merged ones and those left out told apart;
- report-completeness.png: completeness against the crystals merged, as the merge
  added them;
- where the time went: the seconds of each step summed over the runs, the merge's
  steps, and the session's wall time;
- each run's two pictures (vexlar-look's run.png and frames.png).
Every file is written all or nothing.
"""

from __future__ import annotations

import html
import io
import os
from urllib.parse import quote

from vexlar.output import pending_file

HTML = "report.html"
MARKDOWN = "report.md"
CELLS_PNG = "report-cells.png"
COMPLETENESS_PNG = "report-completeness.png"
COLUMNS = ("run", "frames", "sweep", "beam centre", "indexed", "cell", "resolution",
           "I/sigma", "merge")


def _number(value, form: str, unit: str = "") -> str:
    return "-" if value is None else format(value, form) + unit


def run_rows(records, outcome: dict) -> list[list[str]]:
    """One row of COLUMNS a run, from its record and the merge's outcome."""
    chosen = set(outcome.get("chosen", []))
    left_out = outcome.get("left_out", {})
    rows = []
    for r in records:
        f = r.figures
        centre = f.get("beam_centre")
        where = "-" if centre is None else "{:.1f}, {:.1f}".format(*centre)
        if centre is not None and f.get("beam_centre_how"):
            where += f" ({f['beam_centre_how']})"
        offset = (f.get("set_up") or {}).get("beam_spot_offset")
        if isinstance(offset, (int, float)):
            # vexlar-look's check: the brightest spot near the centre, the direct beam.
            where += f"; the beam's spot {offset:.1f} px from it"
        cell = f.get("cell")
        if r.status == "failed":
            merge = f"out: failed at {r.step}: {r.reason}"
        elif r.name in chosen:
            merge = "in"
        elif r.name in left_out:
            merge = f"out: {left_out[r.name]}"
        elif r.status == "done":
            merge = "not merged yet"
        else:
            merge = r.status
        rows.append([
            r.name,
            str(f.get("frames", "-")),
            _number(f.get("sweep_deg"), ".1f", " deg"),
            where,
            _number(None if f.get("indexed_fraction") is None else 100 * f["indexed_fraction"],
                    ".1f", " %"),
            "-" if not cell else ", ".join(f"{v:.2f}" for v in cell),
            _number(f.get("resolution"), ".2f", " A"),
            _number(f.get("i_over_sigma"), ".1f"),
            merge,
        ])
    return rows


def time_rows(records, outcome: dict, wall_seconds: float | None) -> list[list[str]]:
    """Where the time went: (what, seconds) rows."""
    steps: dict[str, float] = {}
    for r in records:
        for step, seconds in r.seconds.items():
            steps[step] = steps.get(step, 0.0) + seconds
    rows = [[f"runs: {step}", f"{seconds:.1f}"] for step, seconds in steps.items()]
    per_run = sum(steps.values())
    rows.append(["runs: all steps, summed", f"{per_run:.1f}"])
    merge = outcome.get("seconds", {})
    rows += [[f"merge: {step}", f"{seconds:.1f}"] for step, seconds in merge.items()]
    serial = per_run + sum(merge.values())
    rows.append(["runs and merge, one after another", f"{serial:.1f}"])
    if wall_seconds is not None:
        rows.append(["this session's wall time", f"{wall_seconds:.1f}"])
        if serial > 0:
            rows.append(["wall time / one after another", f"{wall_seconds / serial:.2f}"])
    return rows


def merge_lines(outcome: dict, status: str | None, reason: str | None) -> list[str]:
    if status is None:
        return ["No merge yet."]
    if status != "done":
        return [f"The merge failed: {reason}"]
    s = outcome.get("statistics", {})
    overall = s.get("overall", s)
    parts = [f"{len(outcome.get('chosen', []))} crystals merged in {outcome.get('space_group')}"]
    for key, label, form in (("d_min", "to", ".2f A"), ("completeness", "completeness", ".1f %"),
                             ("completeness_to_edge", "completeness to the edge", ".1f %"),
                             ("edge_d", "at", ".2f A"), ("cc_half", "CC1/2", ".4f"),
                             ("i_over_sigma", "I/sigma", ".1f")):
        if isinstance(overall.get(key), (int, float)):
            number, _, unit = form.partition(" ")
            parts.append(f"{label} {overall[key]:{number}}{' ' + unit if unit else ''}")
    lines = [", ".join(parts) + "."]
    for name, why in sorted(outcome.get("left_out", {}).items()):
        lines.append(f"Left out {name}: {why}")
    return lines


def _matplotlib():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _png(fig) -> bytes:
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=90)
    return buffer.getvalue()


def reduced(cell) -> tuple[float, ...]:
    """The Niggli cell of `cell`: one setting for every run, whatever setting its
    indexing chose (a monoclinic angle of 76.6 and of 103.4 degrees are one cell)."""
    try:
        from cctbx import uctbx
    except ImportError:
        return tuple(cell)
    return tuple(uctbx.unit_cell(tuple(cell)).niggli_cell().parameters())


def cells_png(records, outcome: dict) -> bytes | None:
    """The runs' cells plotted against each other (their Niggli cells: b against a, c
    against b, the angle farthest from 90 degrees against c), one point a run, named,
    filled when merged."""
    cells = [(r.name, reduced(r.figures["cell"])) for r in records if r.figures.get("cell")]
    if not cells:
        return None
    plt = _matplotlib()
    chosen = set(outcome.get("chosen", []))
    fig, panels = plt.subplots(1, 3, figsize=(12, 4))
    pairs = ((0, 1, "a, A", "b, A"), (1, 2, "b, A", "c, A"), (2, None, "c, A", "angle, deg"))
    for panel, (x_at, y_at, x_label, y_label) in zip(panels, pairs):
        for name, cell in cells:
            x = cell[x_at]
            y = cell[y_at] if y_at is not None else max(cell[3:], key=lambda v: abs(v - 90))
            merged = name in chosen
            panel.plot(x, y, "o", color="C0" if merged else "C3",
                       fillstyle="full" if merged else "none")
            panel.annotate(name, (x, y), fontsize=7, xytext=(3, 3), textcoords="offset points")
        panel.set_xlabel(x_label)
        panel.set_ylabel(y_label)
        panel.ticklabel_format(useOffset=False)
        panel.grid(alpha=0.3)
    panels[0].set_title("cells (Niggli), filled: merged")
    fig.tight_layout()
    data = _png(fig)
    plt.close(fig)
    return data


def completeness_png(outcome: dict) -> bytes | None:
    points = outcome.get("completeness_by_crystals") or []
    if not points:
        return None
    plt = _matplotlib()
    fig, axes = plt.subplots(figsize=(5, 3.5))
    axes.plot([p[0] for p in points], [p[1] for p in points], "o-")
    axes.set_xlabel("crystals merged")
    axes.set_ylabel("completeness, %")
    axes.set_ylim(0, 100.5)
    axes.grid(alpha=0.3)
    fig.tight_layout()
    data = _png(fig)
    plt.close(fig)
    return data


def _markdown_table(header, rows) -> list[str]:
    cell = lambda text: str(text).replace("|", "\\|")  # noqa: E731
    return ["| " + " | ".join(header) + " |", "|" + "---|" * len(header),
            *("| " + " | ".join(cell(c) for c in row) + " |" for row in rows)]


def _html_table(header, rows) -> str:
    head = "".join(f"<th>{html.escape(h)}</th>" for h in header)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(str(c))}</td>" for c in row) + "</tr>"
                   for row in rows)
    return f"<table><tr>{head}</tr>{body}</table>"


def write(out: str, db, wall_seconds: float | None = None) -> str:
    """Writes the report of the session in `out` from its database `db` (and the
    outcome of its last merge); returns the path of report.html. Raises OSError."""
    records = db.all_runs()
    last = db.last_merge()
    outcome = last.outcome if last is not None and last.status == "done" else {}
    rows = run_rows(records, outcome)
    times = time_rows(records, outcome, wall_seconds)
    merged = merge_lines(outcome, None if last is None else last.status,
                         None if last is None else last.reason)
    pictures = []
    for name, data in ((CELLS_PNG, cells_png(records, outcome)),
                       (COMPLETENESS_PNG, completeness_png(outcome))):
        if data is not None:
            pending_file.write_file(os.path.join(out, name), data)
            pictures.append(name)
    files = [f for f in ("merged.mtz", "scaled.expt", "scaled.refl", "XSCALE.INP")
             if os.path.exists(os.path.join(out, f))]
    multiplex = outcome.get("xia2_multiplex")

    md = ["# Session report", "", *merged, ""]
    if files:
        md += ["Files: " + ", ".join(f"`{f}`" for f in files), ""]
    if multiplex:
        md += ["With xia2 (not in Debian): `" + " ".join(multiplex) + "`", ""]
    md += ["## Runs", "", *_markdown_table(COLUMNS, rows), ""]
    md += [f"![{p}]({p})" for p in pictures] + [""]
    md += ["## Where the time went", "", *_markdown_table(("what", "seconds"), times), ""]
    md += ["## Pictures of each run", ""]
    looked = [r.name for r in records if os.path.isdir(os.path.join(out, "runs", r.name, "look"))]
    for name in looked:
        md.append(f"- {name}: [run.png](runs/{quote(name)}/look/run.png), "
                  f"[frames.png](runs/{quote(name)}/look/frames.png)")
    pending_file.write_file(os.path.join(out, MARKDOWN), ("\n".join(md) + "\n").encode("utf-8"))

    page = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>Session report</title>",
            "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
            "td,th{border:1px solid #999;padding:2px 6px;font-size:90%}</style></head><body>",
            "<h1>Session report</h1>", *(f"<p>{html.escape(line)}</p>" for line in merged)]
    if files:
        page.append("<p>Files: " + ", ".join(f"<a href='{f}'>{f}</a>" for f in files) + "</p>")
    if multiplex:
        page.append("<p>With xia2 (not in Debian): <code>"
                    + html.escape(" ".join(multiplex)) + "</code></p>")
    page += ["<h2>Runs</h2>", _html_table(COLUMNS, rows)]
    page += [f"<p><img src='{p}' alt='{p}'></p>" for p in pictures]
    page += ["<h2>Where the time went</h2>", _html_table(("what", "seconds"), times)]
    page.append("<h2>Pictures of each run</h2>")
    for name in looked:
        folder = html.escape(f"runs/{quote(name)}/look", quote=True)
        page.append(f"<h3>{html.escape(name)}</h3><p><img src='{folder}/run.png' width='45%'> "
                    f"<img src='{folder}/frames.png' width='45%'></p>")
    page.append("</body></html>")
    path = os.path.join(out, HTML)
    pending_file.write_file(path, ("\n".join(page) + "\n").encode("utf-8"))
    return path
