"""Atomic file writes: a temporary file in the target's folder, flushed to disk, then renamed."""

import contextlib
import os
import tempfile
from typing import IO, Iterator, Optional


def _sync_folder(folder: str) -> None:
    try:
        handle = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(handle)
    except OSError:
        pass
    finally:
        os.close(handle)


@contextlib.contextmanager
def atomic_write(path: str, mode: str = "w", *, replace: bool = True, permissions: int = 0o666,
                 newline: Optional[str] = None) -> Iterator[IO]:
    """Yields a file to write; on success it appears at `path` whole, on failure nothing appears.

    With replace=False an existing `path` is never overwritten, not even one created while the file
    was being written (FileExistsError). `permissions` are those of the new file, less the umask;
    until the rename the file is its owner's only.
    """
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".tmp-", suffix=".partial")
    try:
        os.chmod(temporary, permissions & ~_umask())
        with os.fdopen(handle, mode, newline=newline) as out:
            yield out
            out.flush()
            os.fsync(out.fileno())
        if replace:
            os.replace(temporary, path)
        else:
            _link_new(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    _sync_folder(folder)


def _link_new(temporary: str, path: str) -> None:
    """Moves `temporary` to `path` only if nothing is at `path` (a hard link fails on an existing name)."""
    try:
        os.link(temporary, path)
    except FileExistsError:
        raise
    except OSError:
        # A file system without hard links: claim the name exclusively, then rename over the claim.
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        os.replace(temporary, path)
        return
    os.unlink(temporary)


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
