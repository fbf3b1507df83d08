"""Atomic file writes: a temporary file in the target's folder, flushed to disk, then renamed.

The temporary file of a target NAME is `.NAME.<16 hex digits>.partial`, so that what a killed writer
left behind is known by its name alone and removed by the next run (remove_leftovers). Everything works
relative to a descriptor of the folder, so that the folder cannot be swapped for another under a
writer between its checks and its writes.
"""

import contextlib
import os
import re
from typing import IO, Iterator, Optional

_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_DIRECTORY = getattr(os, "O_DIRECTORY", 0)


def open_folder(path: str) -> int:
    """A descriptor of the folder `path` (following links), for the *_at functions below."""
    return os.open(path or ".", os.O_RDONLY | _DIRECTORY)


def _sync(folder: int) -> None:
    with contextlib.suppress(OSError):
        os.fsync(folder)


def _partial_name(name: str) -> str:
    return f".{name}.{os.urandom(8).hex()}.partial"


@contextlib.contextmanager
def atomic_write(path: str, mode: str = "w", *, replace: bool = True, permissions: int = 0o666,
                 newline: Optional[str] = None) -> Iterator[IO]:
    """Yields a file to write; on success it appears at `path` whole, on failure nothing appears.

    With replace=False an existing `path` is never overwritten, not even one created while the file
    was being written (FileExistsError). `permissions` are those of the new file, less the umask;
    until the rename the file is its owner's only.
    """
    folder = open_folder(os.path.dirname(path))
    try:
        with atomic_write_at(folder, os.path.basename(path), mode, replace=replace, permissions=permissions,
                             newline=newline) as out:
            yield out
    finally:
        os.close(folder)


@contextlib.contextmanager
def atomic_write_at(folder: int, name: str, mode: str = "w", *, replace: bool = True, permissions: int = 0o666,
                    newline: Optional[str] = None) -> Iterator[IO]:
    """atomic_write of the file `name` in the folder open as `folder`."""
    temporary = _partial_name(name)
    handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW, 0o600, dir_fd=folder)
    try:
        os.fchmod(handle, permissions & ~_umask())
        with os.fdopen(handle, mode, newline=newline) as out:
            handle = -1
            yield out
            out.flush()
            os.fsync(out.fileno())
        if replace:
            os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
        else:
            _link_new(folder, temporary, name)
    except BaseException:
        if handle >= 0:
            os.close(handle)
        with contextlib.suppress(OSError):
            os.unlink(temporary, dir_fd=folder)
        raise
    _sync(folder)


def can_write_at(folder: int, name: str) -> None:
    """Raises the OSError that writing `name` in `folder` would meet first: creating a file beside it."""
    temporary = _partial_name(name)
    os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW, 0o600, dir_fd=folder))
    os.unlink(temporary, dir_fd=folder)


def remove_leftovers(folder: int, name: str) -> int:
    """Removes the temporary files that killed writers of `name` left in `folder`; returns how many.

    Only the caller may be writing `name` at the time (it holds the run's lock).
    """
    pattern = re.compile(r"\." + re.escape(name) + r"\.[0-9a-f]{16}\.partial")
    removed = 0
    for entry in os.listdir(folder):
        if pattern.fullmatch(entry):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(entry, dir_fd=folder)
                removed += 1
    return removed


def _link_new(folder: int, temporary: str, name: str) -> None:
    """Moves `temporary` to `name` only if nothing is there (a hard link fails on an existing name)."""
    try:
        os.link(temporary, name, src_dir_fd=folder, dst_dir_fd=folder, follow_symlinks=False)
    except FileExistsError:
        raise
    except OSError:
        # A file system without hard links: claim the name exclusively, then rename over the claim.
        os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW, 0o600, dir_fd=folder))
        os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
        return
    os.unlink(temporary, dir_fd=folder)


def _umask() -> int:
    # Linux tells the umask without changing it; elsewhere it has to be set and put back.
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o077)
    os.umask(mask)
    return mask
