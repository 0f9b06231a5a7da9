#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Two vexlar programs against each other on the background step.

usage: stack_compare.py OLD_VEXLAR NEW_VEXLAR DATA_DIR [--lengths 8,100,400]
                        [--nsigmas 3,8,12.5] [--failures]

Runs both programs with the same arguments on hard links to the same raw frames
(DATA_DIR/frame_value_<n>.bin, as bench/stack_scaling.py leaves them) and compares
standard output, standard error and exit status (with the scratch folders' paths
taken out) and every file each leaves, byte for byte. With --failures, also a stack
frame removed, cut short or of another size, a denoised file name taken by a
folder, and the frame after the stack missing. Prints one line per case and fails
unless all agree. Use it to show that a change to the step changed nothing a user
sees.
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile


def run(binary, data, args, frames, prepare):
    work = tempfile.mkdtemp(prefix="vexlar-compare-")
    raw, out = os.path.join(work, "raw"), os.path.join(work, "out")
    os.mkdir(raw)
    os.mkdir(out)
    for n in frames:
        source = f"{data}/frame_value_{n}.bin"
        # A case that changes a frame gets copies, so the shared frames stay intact.
        (shutil.copy if prepare else os.link)(source, f"{raw}/frame_value_{n}.bin")
    if prepare:
        prepare(raw, out)
    p = subprocess.run([binary, "-d", raw + "/"] + args, cwd=out, capture_output=True)
    scrub = lambda b: b.replace(work.encode(), b"WORK")  # noqa: E731
    return work, out, (p.returncode, scrub(p.stdout), scrub(p.stderr))


def compare(old, new, data, name, args, frames, prepare=None):
    work_a, out_a, result_a = run(old, data, args, frames, prepare)
    work_b, out_b, result_b = run(new, data, args, frames, prepare)
    problems = [what for what, a, b in zip(("status", "stdout", "stderr"), result_a, result_b)
                if a != b]
    names = sorted(os.listdir(out_a))
    if sorted(os.listdir(out_b)) != names:
        problems.append("files left")
    same = 0
    for n in set(names) & set(os.listdir(out_b)):
        a, b = os.path.join(out_a, n), os.path.join(out_b, n)
        if os.path.isfile(a) and os.path.isfile(b):
            if filecmp.cmp(a, b, shallow=False):
                same += 1
            else:
                problems.append(f"bytes of {n}")
    lines = result_a[1].decode(errors="replace").strip().splitlines()
    print(f"{'same' if not problems else 'DIFFERENT'}: {name}: status {result_a[0]}, "
          f"{len(names)} entries, {same} files byte-identical, last line {lines[-1] if lines else ''!r}"
          + (f"; differ: {', '.join(problems[:4])}" if problems else ""), flush=True)
    shutil.rmtree(work_a)
    shutil.rmtree(work_b)
    return not problems


def remove(n):
    return lambda raw, out: os.remove(f"{raw}/frame_value_{n}.bin")


def cut(n):
    def change(raw, out):
        path = f"{raw}/frame_value_{n}.bin"
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data[:1000])
    return change


def narrower(n):
    def change(raw, out):
        path = f"{raw}/frame_value_{n}.bin"
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data[13:15] = (256).to_bytes(2, "big")
        with open(path, "wb") as f:
            f.write(bytes(data[:15 + 2 * 256 * 512]))
    return change


def blocked(name):
    return lambda raw, out: os.mkdir(os.path.join(out, name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("data")
    parser.add_argument("--lengths", default="8,100,400")
    parser.add_argument("--nsigmas", default="3,8,12.5")
    parser.add_argument("--failures", action="store_true")
    args = parser.parse_args()
    old, new = os.path.abspath(args.old), os.path.abspath(args.new)
    ok = True
    for n in (int(x) for x in args.lengths.split(",")):
        for k in args.nsigmas.split(","):
            ok &= compare(old, new, args.data, f"N = {n}, k = {k}",
                          ["-c", f"1:{n + 1}", "-o", "bg", "-b", k], range(1, n + 2))
    if args.failures:
        faults = [("stack frame missing", remove(20)), ("last stack frame missing", remove(40)),
                  ("stack frame cut short", cut(20)), ("stack frame of another size", narrower(30)),
                  ("denoised file name taken by a folder", blocked("bg_denoised_25.cbf")),
                  ("first denoised file name taken by a folder", blocked("bg_denoised_01.cbf"))]
        for name, prepare in faults:
            for k in ("3", "12.5"):
                ok &= compare(old, new, args.data, f"{name}, k = {k}",
                              ["-c", "1:41", "-o", "bg", "-b", k], range(1, 42), prepare)
        ok &= compare(old, new, args.data, "frame after the stack missing",
                      ["-c", "1:41", "-o", "bg", "-b", "3"], range(1, 41))
    print("all the same" if ok else "SOME DIFFER")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
