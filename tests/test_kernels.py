"""detect under every kernel path forced with TRELLISK_KERNEL: the same bits on every path, and the slow reference's.

The kernel is chosen once per process, so each path runs in a child interpreter
that imports the same trellisk as this one. A path the CPU lacks falls back to
the best one below it, so the comparison holds on any machine.
"""

import json
import math
import os
import random
import subprocess
import sys

import pytest

import trellisk
from reference import detect as reference_detect
from support import bits

NAN = math.nan
INF = math.inf

PATHS = ["portable", "avx2", "avx512"]

CHILD = """
import json, sys
import trellisk
cases = json.load(sys.stdin)
print(json.dumps([trellisk.detect(*case) for case in cases]))
"""

# Key entries at the edges of the pairing cost, gaps at the edges of the
# arithmetic (signed zeros, infinities, NaN, overflowing borders, subnormals).
ENTRIES = [NAN, INF, -INF, -1.0, 0.0, -0.0, 1.0, 0.99999994, -3e38]
GAMMAS = [0.0, -0.0, 0.3, -0.5, 1e-45, 3e38, -3e38, INF, -INF, NAN]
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
    done = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(cases), env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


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
