"""Small helpers shared by the tests."""

import math
import struct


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
