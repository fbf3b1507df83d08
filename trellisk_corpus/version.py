"""The installed distribution's version, read from its metadata."""

from importlib.metadata import PackageNotFoundError, version

# When the package runs from a checkout that was never installed, its metadata is nowhere to be read.
FALLBACK = "0+unknown"


def distribution_version() -> str:
    try:
        return version("trellisk")
    except PackageNotFoundError:
        return FALLBACK


__version__ = distribution_version()
