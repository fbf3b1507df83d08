"""detect under every kernel path forced with TRELLISK_KERNEL: the same bits on every path, NaN included, and the slow
reference's.

The kernel is chosen once per process, so each path runs in a child interpreter
that imports the same trellisk as this one. A path the CPU lacks falls back to
the best one below it, so the comparison holds on any machine.
"""

import math
import os
import pickle
import random
import struct
import subprocess
import sys

import pytest

import trellisk
from reference import detect as reference_detect
from support import bits

NAN = math.nan
INF = math.inf

PATHS = ["portable", "avx2", "avx512"]

# Cases go in and results come out bit for bit: JSON would turn every NaN into float('nan').
CHILD = """
import pickle, struct, sys
import trellisk
cases = pickle.load(sys.stdin.buffer)
print(" ".join(struct.pack("<d", trellisk.detect(*case)).hex() for case in cases))
"""


def nan_with(sign, payload):
    """A NaN whose single-precision narrowing keeps this sign and payload."""
    return struct.unpack("<d", struct.pack("<Q", sign << 63 | 0x7FF8 << 48 | payload << 29))[0]


# NaNs of either sign and with payloads: an operation on two NaNs keeps one
# of them, the CPU's and the compiler's choice, which differs between paths.
NANS = [NAN, -NAN, nan_with(0, 1), nan_with(1, 0x2345)]
# Key entries at the edges of the pairing cost, gaps at the edges of the
# arithmetic (signed zeros, infinities, NaNs, overflowing borders, subnormals).
ENTRIES = [*NANS, INF, -INF, -1.0, 0.0, -0.0, 1.0, 0.99999994, -3e38]
GAMMAS = [0.0, -0.0, 0.3, -0.5, 1e-45, 3e38, -3e38, INF, -INF, *NANS]
# n below, at and above the vector widths (4, 8, 16); k above n; many windows.
SHAPES = [
    # (length, n, k)
    (3, 1, 2), (6, 7, 5), (9, 8, 4), (5, 9, 5), (4, 15, 3), (8, 16, 6), (7, 17, 7),
    (5, 33, 4), (12, 3, 11), (20, 2, 19), (40, 5, 2), (3, 65, 3),
]


def random_case(rng, length, n, k, gamma, special_rate):
    vocabulary = 6
    tokens = [rng.randrange(-1, vocabulary + 1) for _ in range(length)]
    xi = [
        [rng.choice(ENTRIES) if rng.random() < special_rate else rng.random()
         for _ in range(vocabulary - rng.randrange(0, 3))]
        for _ in range(n)
    ]
    return [tokens, n, k, xi, gamma]


def cases():
    rng = random.Random(4)
    out = []
    for length, n, k in SHAPES:
        for gamma in GAMMAS:
            for special_rate in (0.0, 0.2):
                out.append(random_case(rng, length, n, k, gamma, special_rate))
    # Ties of +0.0 and -0.0: zero costs against zero gaps.
    for length, n, k in SHAPES:
        for gamma in (0.0, -0.0):
            out.append([[0] * length, n, k, [[0.0] for _ in range(n)], gamma])
    return out


CASES = cases()


def detect_in_child(setting, cases):
    """detect on every case in a fresh interpreter with TRELLISK_KERNEL=setting."""
    env = dict(os.environ, TRELLISK_KERNEL=setting)
    # The child finds the module this process imported, wherever it lies.
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(trellisk.__file__)] + sys.path)
    done = subprocess.run([sys.executable, "-c", CHILD], input=pickle.dumps(cases), env=env,
                          capture_output=True, check=True)
    return [struct.unpack("<d", bytes.fromhex(word.decode()))[0] for word in done.stdout.split()]


@pytest.fixture(scope="module")
def results():
    return {path: detect_in_child(path, CASES) for path in PATHS}


@pytest.mark.parametrize("path", PATHS)
def test_forced_path_agrees_with_reference(results, path):
    for case, got in zip(CASES, results[path]):
        assert bits(got) == bits(reference_detect(*case)), (path, case)


@pytest.mark.parametrize("path", PATHS)
def test_forced_path_agrees_with_this_process(results, path):
    here = [trellisk.detect(*case) for case in CASES]
    assert [bits(x) for x in results[path]] == [bits(x) for x in here]


@pytest.mark.parametrize("setting", ["", "AVX2", "no-such-kernel"])
def test_unknown_or_odd_settings_still_compute(setting):
    case = [[0, 1], 2, 2, [[0.9, 0.0], [0.0, 0.9]], 1.0]
    assert detect_in_child(setting, [case]) == [-4.605169773101807]
