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
Progress goes to standard error when it is a terminal (see vexlar.cli.progress); at
the end one line there says what was written and which frames stand out. The files
are written as one set, all or none of them, and a failed run leaves no folder it
made.
"""

from __future__ import annotations

if __name__ == "__main__":
    # Ctrl-C quiet before the imports below, most of the start-up (see interrupt).
    from vexlar.cli import interrupt

    interrupt.install()

import argparse  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402

from vexlar.description import experiment  # noqa: E402
from vexlar.look import frame_statistics  # noqa: E402
from vexlar.look import pictures as look_pictures  # noqa: E402
from vexlar.output import pending_file  # noqa: E402
from vexlar.cli import progress  # noqa: E402
from vexlar.look import run_frames  # noqa: E402
from vexlar.look import set_up  # noqa: E402
from vexlar.cli.command_line import Refusal, output_folder, run, tell  # noqa: E402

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
                       help="only frames A to B (frame numbers, as the files are numbered); "
                            "any one character between them, as A-B")
    which.add_argument("--frame", metavar="N", help="only frame N")
    p.add_argument("--json", action="store_true", help="also write DIR/frames.json")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="show no progress and no summary line")
    p.add_argument("--version", action="version", version=f"{PROG} (vexlar) {VERSION}")
    return p


def chosen_frames(args, numbers: list) -> list:
    """The frame numbers of the run that --frames or --frame choose (all without
    either). --frames takes two frame numbers with any one character between them,
    as vexlar's -c does (3:5, 3-5). Refusal for a range that is no range, or that
    reaches beyond the run's frames."""
    if args.frame is None and args.frames is None:
        return numbers
    text = args.frames if args.frames is not None else args.frame
    m = re.fullmatch(r"(\d+)\D(\d+)", text, re.ASCII) if args.frames is not None else \
        re.fullmatch(r"(\d+)", text, re.ASCII)
    if not m:
        option = "--frames" if args.frames is not None else "--frame"
        wanted = "A:B, two frame numbers" if args.frames is not None else "a frame number"
        raise Refusal(f"{option}: {text!r} is not {wanted}")
    low, high = int(m.group(1)), int(m.group(m.lastindex))
    if low > high:
        raise Refusal(f"--frames: {text}: the first number is above the last")
    if low < numbers[0] or high > numbers[-1]:
        raise Refusal(f"{text}: the run has frames {numbers[0]} to {numbers[-1]}")
    return [n for n in numbers if low <= n <= high]


def write_pictures(folder: str, files: dict) -> None:
    """Writes `files` (name: bytes) into `folder` as one set, all or none of them
    (pending_file.write_files), each replacing an older file or a symlink of its
    name; Refusal naming the file with the system's reason. A FIFO, socket or device
    at a name is refused and left as it is, as by vexlar's other writers (a rename
    would destroy it)."""
    try:
        pending_file.write_files(folder, files)
    except OSError as error:
        raise Refusal(f"{error.filename or folder}: {error.strerror or error}") from None


def remove_folders(made: list) -> None:
    """Removes the folders of `made` (output_folder's), deepest first, where they
    are still empty."""
    for folder in reversed(made):
        try:
            os.rmdir(folder)
        except OSError:
            return


def title(run_, numbers: list) -> str:
    """The pictures' title: run name, frames, wavelength and distance."""
    missing = sum(1 for n in numbers if n in run_.missing)
    frames = f"frame {numbers[0]}" if len(numbers) == 1 else \
        f"frames {numbers[0]}-{numbers[-1]}"
    if missing:
        frames += f" ({missing} missing)"
    return (f"{run_.name}: {frames}; wavelength {run_.wavelength:.5f} Å, "
            f"distance {run_.distance:.1f} mm")


def summary(folder: str, names: list, records: list) -> str:
    """The line that says what was written and which frames stand out: "wrote
    look/run.png, look/frames.png: 24 frames, 3 stand out (6 blank,
    12 counts/saturated, 18 shifted), 1 missing (21); vexlar-experiment --exclude
    6,12,18 leaves them out of every reader"; at most SUMMARY_FRAMES frames named of
    each, all of them in the --exclude form."""
    def named(items):
        shown = ", ".join(items[:SUMMARY_FRAMES])
        return shown + (", ..." if len(items) > SUMMARY_FRAMES else "")

    out = [f"{r['number']} {'/'.join(r['stands_out'])}" for r in records
           if r.get("stands_out")]
    missing = [str(r["number"]) for r in records if r["total_counts"] is None]
    text = (f"wrote {', '.join(os.path.join(folder, n) for n in names)}: "
            f"{len(records)} frame{'s' if len(records) != 1 else ''}, ")
    text += f"{len(out)} stand{'s' if len(out) == 1 else ''} out ({named(out)})" if out \
        else "none stands out"
    if missing:
        text += f", {len(missing)} missing ({named(missing)})"
    if out:
        standing = experiment.frame_list(r["number"] for r in records if r.get("stands_out"))
        text += f"; vexlar-experiment --exclude {standing} leaves them out of every reader"
    return text


# The frames named in the summary line, at most, of those that stand out and of the
# missing ones.
SUMMARY_FRAMES = 8


def measure(run_, numbers: list, show_progress: bool):
    """The per-frame records of `numbers` and the maximum projection, reading the
    frames one at a time."""
    measure_ = frame_statistics.Measure(run_.trusted, run_.saturation)
    records = []
    with progress.Progress("frames", len(numbers), show_progress) as shown:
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


def pictures(run_, numbers: list, records: list, projection) -> tuple[dict, dict]:
    """The two pictures of frames `numbers` of the run, from their records and
    maximum projection (measure): {"run.png": bytes, "frames.png": bytes}, and the
    set-up's figures that run.png shows (set_up.check)."""
    heading = title(run_, numbers)
    found = set_up.check(projection, run_.trusted, run_.beam_centre,
                         look_pictures.axis_direction(run_.axis))
    return ({"run.png": look_pictures.draw_run(run_, projection, heading, found),
             "frames.png": look_pictures.draw_frames(run_, records, heading)}, found)


def look(args) -> int:
    """Writes the pictures (and frames.json) that the parsed options ask for;
    returns 0. Raises Refusal for anything it cannot use or write, and then leaves
    no folder it made."""
    look_pictures.require()
    run_ = run_frames.open_run(args.file)
    numbers = chosen_frames(args, run_.numbers)
    made = output_folder(args.output)
    try:
        if run_.absent:
            tell(PROG, f"files {', '.join(map(str, run_.absent))} are absent though the "
                 "description does not list them as missing: shown as missing")
        with run_frames.held_in_memory(args.file, run_.width, run_.height):
            records, projection = measure(run_, numbers, progress.wanted(args.quiet))
        if projection is None:
            raise Refusal(f"{args.file}: none of the frames chosen has data")
        files, found = pictures(run_, numbers, records, projection)
        if args.json:
            document = {"run": run_frames.describe_geometry(run_), "set_up": found,
                        "frames": records}
            files["frames.json"] = (json.dumps(document, indent=1) + "\n").encode("utf-8")
        write_pictures(args.output, files)
    except BaseException:
        remove_folders(made)
        raise
    if not args.quiet:
        tell(PROG, summary(args.output, list(files), records))
    return 0


def main(argv=None) -> int:
    """The command: its exit status (argparse's own 2 for a usage error)."""
    args = parser().parse_args(argv)
    return run(PROG, lambda: look(args))


if __name__ == "__main__":
    interrupt.exit_after(main)
