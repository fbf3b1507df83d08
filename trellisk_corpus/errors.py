"""The errors of the command and the API: a problem with the command or call itself, as opposed to one bad row."""

import errno
from typing import Optional


class UsageError(ValueError):
    """A bad option, a missing or unreadable file, a refused resume, a run that cannot go on.

    The command prints its message as one line and exits with status 2; the Python API raises it.
    """


class KeyWarning(UserWarning):
    """A key holds entries that a key drawn as the p-value assumes never holds (NaN, outside [0, 1))."""


def plain(error: BaseException) -> Optional[str]:
    """The one line that says why a run ended, for the failures that end a run; None for a bug.

    Every failure the command expects is a UsageError with its own message by the time it gets here;
    the system's own failures (a full disk, a file-size limit, memory) are said in the system's words.
    """
    if isinstance(error, UsageError):
        return str(error)
    if isinstance(error, MemoryError):
        return "out of memory"
    if isinstance(error, OSError):
        text = error.strerror or errno.errorcode.get(error.errno or 0, "") or str(error)
        return f"{error.filename}: {text}" if error.filename else text
    return None
