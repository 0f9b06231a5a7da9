# SPDX-License-Identifier: BSD-3-Clause
"""vexlar-look: pictures of a converted run, to check its set-up before processing.

From an experiment description beside its CBF files, or an NXmx file of
vexlar-nxmx, writes into a folder:
- run.png: the maximum projection of the frames with the masked pixels, the beam
  centre, the rotation axis and resolution rings on it: a wrong beam centre, a mask
  off its target or a mirrored axis show at once;
- frames.png: total counts, brightest pixel, saturated pixels, background level and
  the centre of counts of every frame over the rotation angle, missing frames
  shaded and frames that stand out marked;
- with --json, frames.json: the same figures for scripts.

The frames are read one at a time: only the projection and one frame are held.
Progress goes to standard error when it is a terminal (see vexlar.cli.progress).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys

from vexlar.description import experiment
from vexlar.look import frame_statistics
from vexlar.look import pictures as look_pictures
from vexlar.output import pending_file
from vexlar.cli import progress
from vexlar.look import run_frames
from vexlar.cli.command_line import Refusal, run

PROG = "vexlar-look"
VERSION = "1.0"


def parser() -> argparse.ArgumentParser:
    """The options, with GNU habits: --help, --version, stray operands refused."""
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Draws a converted run: DIR/run.png (the maximum projection with mask, "
                    "beam centre, rotation axis and resolution rings) and DIR/frames.png "
                    "(each frame's counts over the rotation angle).")
    p.add_argument("file", metavar="FILE",
                   help="the run's experiment description (beside its CBF files) or an NXmx "
                        "file of vexlar-nxmx")
    p.add_argument("-o", "--output", metavar="DIR", required=True,
                   help="folder to write run.png and frames.png into (made if missing)")
    which = p.add_mutually_exclusive_group()
    which.add_argument("--frames", metavar="A:B",
                       help="only frames A to B (frame numbers, as the files are numbered)")
    which.add_argument("--frame", metavar="N", help="only frame N")
    p.add_argument("--json", action="store_true", help="also write DIR/frames.json")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="show no progress, and not the frames that stand out")
    p.add_argument("--version", action="version", version=f"{PROG} (vexlar) {VERSION}")
    return p


def chosen_frames(args, numbers: list) -> list:
    """The frame numbers of the run that --frames or --frame choose (all without
    either); Refusal for a range that is no range or holds none of the run's."""
    if args.frame is None and args.frames is None:
        return numbers
    text = args.frames if args.frames is not None else args.frame
    m = re.fullmatch(r"(\d+):(\d+)", text) if args.frames is not None else \
        re.fullmatch(r"(\d+)", text)
    if not m:
        option = "--frames" if args.frames is not None else "--frame"
        wanted = "A:B, two frame numbers" if args.frames is not None else "a frame number"
        raise Refusal(f"{option}: {text!r} is not {wanted}")
    low, high = int(m.group(1)), int(m.group(m.lastindex))
    if low > high:
        raise Refusal(f"--frames: {text}: the first number is above the last")
    chosen = [n for n in numbers if low <= n <= high]
    if not chosen:
        raise Refusal(f"{text}: the run has frames {numbers[0]} to {numbers[-1]}")
    return chosen


def replace_file(path: str, data: bytes) -> None:
    """Writes `data` to `path` all or nothing (pending_file.write_file), so that no
    reader sees half a file and a failure leaves an older file intact; Refusal with
    the system's reason. A FIFO, socket or device at the name is refused and left as
    it is, as by vexlar's other writers (a rename would destroy it); a symlink there
    is replaced by the picture."""
    try:
        pending_file.write_file(path, data, follow_links=False)
    except OSError as error:
        raise Refusal(f"{path}: {error.strerror or error}") from None


def output_folder(path: str) -> str:
    """`path`, made when missing; Refusal when it is something else than a folder."""
    if os.path.exists(path) and not os.path.isdir(path):
        raise Refusal(f"{path}: not a folder")
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise Refusal(f"{path}: {error.strerror or error}") from None
    return path


def title(run_, numbers: list) -> str:
    """The pictures' title: run name, frames, wavelength and distance."""
    missing = sum(1 for n in numbers if n in run_.missing)
    frames = f"frame {numbers[0]}" if len(numbers) == 1 else \
        f"frames {numbers[0]}-{numbers[-1]}"
    if missing:
        frames += f" ({missing} missing)"
    return (f"{run_.name}: {frames}; wavelength {run_.wavelength:.5f} Å, "
            f"distance {run_.distance:.1f} mm")


def measure(run_, numbers: list, show_progress: bool):
    """The per-frame records of `numbers` and the maximum projection, reading the
    frames one at a time."""
    measure_ = frame_statistics.Measure(run_.trusted, run_.saturation)
    records = []
    with progress.Progress(PROG, len(numbers), show_progress) as shown:
        for number, frame in run_.frames(numbers):
            start, width = run_.angles[number]
            record = {"number": number, "angle": start, "width": width}
            if frame is None:
                record.update(dict.fromkeys(("total_counts", "brightest_pixel",
                                             "saturated_pixels", "background",
                                             "centre_of_counts")))
            else:
                record.update(measure_.frame(frame))
            records.append(record)
            shown.step()
    frame_statistics.standing_out(records, measure_.count)
    return records, measure_.projection


def look(args) -> int:
    """Writes the pictures (and frames.json) that the parsed options ask for;
    returns 0. Raises Refusal for anything it cannot use or write."""
    run_ = run_frames.open_run(args.file)
    numbers = chosen_frames(args, run_.numbers)
    folder = output_folder(args.output)
    if run_.absent:
        print(f"{PROG}: files {', '.join(map(str, run_.absent))} are absent though the "
              "description does not list them as missing: shown as missing", file=sys.stderr)
    records, projection = measure(run_, numbers, progress.wanted(args.quiet))
    if projection is None:
        raise Refusal(f"{args.file}: none of the frames chosen has data")
    heading = title(run_, numbers)
    replace_file(os.path.join(folder, "run.png"), look_pictures.draw_run(run_, projection, heading))
    replace_file(os.path.join(folder, "frames.png"),
                 look_pictures.draw_frames(run_, records, heading))
    if args.json:
        document = {"run": run_frames.describe_geometry(run_), "frames": records}
        replace_file(os.path.join(folder, "frames.json"),
                     (json.dumps(document, indent=1) + "\n").encode("utf-8"))
    standing = experiment.frame_list(r["number"] for r in records if r.get("stands_out"))
    if standing and not args.quiet:
        print(f"{PROG}: frames {standing} stand out: vexlar-experiment --exclude {standing} "
              "leaves them out of every reader", file=sys.stderr)
    return 0


def main(argv=None) -> int:
    """The command: its exit status (argparse's own 2 for a usage error)."""
    args = parser().parse_args(argv)
    return run(PROG, lambda: look(args))


if __name__ == "__main__":
    sys.exit(main())
