"""The error raised for a problem with the command or call itself, as opposed to one bad row."""


class UsageError(ValueError):
    """A bad option, a missing or unreadable file, a refused resume: nothing is scored.

    The command prints its message as one line and exits with status 2; the Python API raises it.
    """
