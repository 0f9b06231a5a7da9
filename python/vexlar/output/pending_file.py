# SPDX-License-Identifier: BSD-3-Clause
"""Files written all or nothing, by the rules of vexlar's own CBF and NXmx writer.

A file is written under a temporary name (".NAME.XXXXXX") in the directory of its
final name, synced, and renamed into place once complete, so that a failed write (a
full disk, a file-size limit) never leaves a cut file under the final name and an
older file of that name stays intact. The temporary file is created, renamed and
removed relative to a descriptor of its directory, so that a directory renamed
meanwhile keeps no temporary file. The catchable signals that end a process are held
while the file is written; one that arrives then takes effect once the file is in
place or given up.

What the final name may be:
- a symlink (also a dangling one, or a chain of them) stays a link: the file it points
  at is written that way, in its own directory, as open(name, "w") would write
  through the link;
- a link that another user placed in a sticky, world-writable directory such as /tmp
  is not followed (the kernel's fs.protected_symlinks rule, kept whatever the sysctl
  says), nor is a loop of links;
- a device, FIFO or socket is refused and never opened: a rename would destroy it and
  no write to one is all or nothing;
- an existing file this user may not write is refused and left as it is;
- another hard link of the file keeps the old contents, since the new file is a new
  inode.

The folders a file goes into are made when missing (make_folders), by the same rule
for links: another user's link in a sticky, world-writable directory is not followed
at any part of the path.
"""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import signal
import stat
import string

# As the kernel's limit before ELOOP.
MOST_LINKS = 40
# A directory entry's longest name: the temporary name is shortened from the end of
# the base name so that it fits whenever the final name does.
NAME_MAX = 255
_ADDED = len("..XXXXXX")
_LETTERS = string.ascii_letters + string.digits

# The catchable signals whose default action ends the process.
ENDING_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE, signal.SIGALRM,
                  signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGXCPU,
                  signal.SIGVTALRM, signal.SIGPROF)


def _error(code: int, reason: str | None = None) -> OSError:
    return OSError(code, reason or os.strerror(code))


def _may_follow(link: str, info: os.stat_result) -> bool:
    """The kernel's rule for symlinks in a sticky, world-writable directory: only the
    link's owner, or the owner of a directory that owns the link too, may follow it."""
    try:
        directory = os.stat(os.path.dirname(link) or ".")
    except OSError:
        return False
    shared = directory.st_mode & stat.S_ISVTX and directory.st_mode & stat.S_IWOTH
    return not shared or info.st_uid in (os.geteuid(), directory.st_uid)


def _lstat_or_none(name: str) -> os.stat_result | None:
    try:
        return os.lstat(name)
    except FileNotFoundError:
        return None


def resolve_target(name: str) -> tuple[str, os.stat_result | None]:
    """The name that open(name, "w") would write, `name` itself or, through any chain
    of symlinks, the name its last link points at; and that name's lstat (None when
    nothing of that name exists yet). Raises OSError for links that cannot be
    followed: a loop (ELOOP), another user's link in a sticky directory (EACCES), a
    broken directory on the way."""
    target = name
    for links in range(MOST_LINKS + 1):
        try:
            info = os.lstat(target)
        except FileNotFoundError:
            return target, None
        if not stat.S_ISLNK(info.st_mode):
            return target, info
        if links == MOST_LINKS:
            break
        if not _may_follow(target, info):
            raise _error(errno.EACCES)
        target = os.path.join(os.path.dirname(target), os.readlink(target))
    raise _error(errno.ELOOP)


def make_folders(path: str) -> list[str]:
    """Makes the folder `path` and any missing folder above it, as mkdir -p does
    (mode 0777 less the umask); returns the folders it made, the highest first. Each part of the path that exists is checked as
    resolve_target checks a file's name: a link is followed only by the rule above.
    Raises OSError: ENOTDIR for a part that is no folder (a dangling link is none),
    EACCES for another user's link in a sticky directory, ELOOP, or the reason a
    folder could not be made; the folders made before are left."""
    prefix = "/" if path.startswith("/") else ""
    made = []
    for part in path.split("/"):
        if part in ("", "."):
            continue
        prefix = os.path.join(prefix, part) if prefix else part
        if _lstat_or_none(prefix) is None:
            with contextlib.suppress(FileExistsError):
                os.mkdir(prefix)
                made.append(prefix)
        _, info = resolve_target(prefix)
        if info is None or not stat.S_ISDIR(os.stat(prefix).st_mode):
            raise _error(errno.ENOTDIR)
    return made


@contextlib.contextmanager
def _signals_held():
    held = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def _open_directory(directory: str) -> int:
    try:
        return os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except PermissionError:
        # A directory one may write but not list: enough to name files in.
        return os.open(directory, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)


def _create_temporary(directory_fd: int, base: str) -> tuple[str, int]:
    """A new file ".BASE.XXXXXX" in the directory, with the permissions a plain open
    would give it (0666 less the umask); its name and descriptor."""
    stem = "." + base[:NAME_MAX - _ADDED] + "."
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    for _ in range(100):
        name = stem + "".join(secrets.choice(_LETTERS) for _ in range(6))
        try:
            return name, os.open(name, flags, 0o666, dir_fd=directory_fd)
        except FileExistsError:
            continue
    raise _error(errno.EEXIST)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_file(name: str, data: bytes, follow_links: bool = True) -> None:
    """Writes `data` to the file `name` all or nothing, by the rules of the module's
    docstring; with `follow_links` False a symlink at `name` is itself replaced by the
    file, and a file there is replaced whatever its permission bits. Raises OSError,
    its strerror the reason ("not a regular file" for a device, FIFO or socket), with
    the old file, if any, left intact and no temporary file behind."""
    if follow_links:
        target, info = resolve_target(name)
    else:
        target, info = name, _lstat_or_none(name)
    if info is not None and not (not follow_links and stat.S_ISLNK(info.st_mode)):
        if not (stat.S_ISREG(info.st_mode) or stat.S_ISDIR(info.st_mode)):
            raise _error(errno.EINVAL, "not a regular file")
        # A directory is left to the rename, which reports it.
        if follow_links and stat.S_ISREG(info.st_mode) and \
                not os.access(target, os.W_OK, effective_ids=True):
            raise _error(errno.EACCES)
    directory, base = os.path.split(target)
    directory_fd = _open_directory(directory or ".")
    try:
        with _signals_held():
            temporary = _write_temporary(directory_fd, base, data)
            try:
                os.rename(temporary, base, src_dir_fd=directory_fd, dst_dir_fd=directory_fd)
            except BaseException:
                with contextlib.suppress(OSError):
                    os.unlink(temporary, dir_fd=directory_fd)
                raise
            # The new name reaches the disk with the directory; a file system that
            # cannot sync a directory has the file in place all the same.
            with contextlib.suppress(OSError):
                os.fsync(directory_fd)
    finally:
        os.close(directory_fd)


def _write_temporary(directory_fd: int, name: str, data: bytes) -> str:
    """Writes `data` to a new temporary file for `name` in the directory open as
    `directory_fd` and syncs it; returns the temporary's name. On failure the
    temporary file is removed and OSError raised."""
    temporary, fd = _create_temporary(directory_fd, name)
    try:
        try:
            _write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary, dir_fd=directory_fd)
        raise
    return temporary


def write_files(directory: str, files: dict[str, bytes]) -> None:
    """Writes `files` (name: data, names in the folder `directory`) as one set, both or
    neither: every name is checked and every file written and synced under its
    temporary name before the first is renamed into place, so that any failure (a
    full disk, a FIFO at one of the names) leaves every older file of the set as it
    was. The renames follow each other with the ending signals held. A symlink at a
    name is replaced, as by write_file with `follow_links` False. Raises OSError
    with the failing file's path as its filename."""
    for name in files:
        path = os.path.join(directory, name)
        info = _lstat_or_none(path)
        if info is not None and stat.S_ISDIR(info.st_mode):
            raise OSError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if info is not None and not (stat.S_ISREG(info.st_mode) or stat.S_ISLNK(info.st_mode)):
            raise OSError(errno.EINVAL, "not a regular file", path)
    directory_fd = _open_directory(directory or ".")
    pending = []
    try:
        with _signals_held():
            try:
                for name, data in files.items():
                    try:
                        pending.append((_write_temporary(directory_fd, name, data), name))
                    except OSError as error:
                        raise OSError(error.errno, error.strerror,
                                      os.path.join(directory, name)) from None
                while pending:
                    temporary, name = pending[0]
                    os.rename(temporary, name, src_dir_fd=directory_fd, dst_dir_fd=directory_fd)
                    pending.pop(0)
            finally:
                for temporary, _ in pending:
                    with contextlib.suppress(OSError):
                        os.unlink(temporary, dir_fd=directory_fd)
            with contextlib.suppress(OSError):
                os.fsync(directory_fd)
    finally:
        os.close(directory_fd)
