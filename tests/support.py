"""Small helpers shared by the tests."""

import importlib.metadata
import math
import struct
from pathlib import Path

import trellisk


def bits(x):
    """A key that tells -0.0 from +0.0 and NaN from every number; all NaNs share one key,
    because the sign and payload of a NaN made by an invalid operation are the CPU's choice."""
    if math.isnan(x):
        return "nan"
    return struct.pack("<d", x)


class Index:
    """Has only the index protocol."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float:
    """Has only the float protocol."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def installed_distribution():
    """The trellisk distribution when the module under test comes from an installed wheel, else None."""
    try:
        distribution = importlib.metadata.distribution("trellisk")
    except importlib.metadata.PackageNotFoundError:
        return None
    if Path(distribution.locate_file("")).resolve() != Path(trellisk.__file__).resolve().parent:
        return None  # the module under test is a build tree's, not this installation's
    return distribution
