# SPDX-License-Identifier: BSD-3-Clause
"""Writes the RECORD and INSTALLER of an installed .dist-info, as pip writes them, so
that `pip uninstall` can remove what `cmake --install` put there: every file of the
package, of the .dist-info and the commands given, each as its path relative to the
module directory, its SHA-256 (urlsafe base64, no padding) and its size; the RECORD
itself with neither. Run at install time by the install rules of dials/CMakeLists.txt:

    python3 write_record.py MODULE_DIR DIST_INFO PACKAGE [COMMAND ...]

Exits with status 1 and one line when a file cannot be read or RECORD written.
"""

from __future__ import annotations

import base64
import csv
import hashlib
import io
import os
import sys


def record_line(path: str, site: str) -> list[str]:
    """The RECORD row of the installed file `path`: relative path, hash, size."""
    with open(path, "rb") as f:
        data = f.read()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [os.path.relpath(path, site).replace(os.sep, "/"), f"sha256={digest}", str(len(data))]


def write_atomically(path: str, text: str) -> None:
    """Writes `text` to `path` under a temporary name, then renames it into place."""
    temporary = f"{path}.tmp{os.getpid()}"
    with open(temporary, "w", newline="") as f:
        f.write(text)
    os.replace(temporary, path)


def main(argv: list[str]) -> int:
    if len(argv) < 3:
        print("usage: write_record.py MODULE_DIR DIST_INFO PACKAGE [COMMAND ...]", file=sys.stderr)
        return 2
    site, dist_info, package, *commands = argv
    info = os.path.join(site, dist_info)
    try:
        write_atomically(os.path.join(info, "INSTALLER"), "cmake\n")
        files = []
        for top in (os.path.join(site, package), info):
            for folder, dirs, names in os.walk(top):
                dirs[:] = sorted(d for d in dirs if d != "__pycache__")
                files += [os.path.join(folder, n) for n in sorted(names) if n != "RECORD"]
        rows = [record_line(p, site) for p in files + commands]
        rows.append([f"{dist_info}/RECORD", "", ""])
        text = io.StringIO()
        csv.writer(text, lineterminator="\n").writerows(rows)
        write_atomically(os.path.join(info, "RECORD"), text.getvalue())
    except OSError as error:
        print(f"write_record.py: {error.filename}: {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
