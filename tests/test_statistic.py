"""detect's numerical result: worked values, the edge cases of the search, and a slow reference."""

import math
import random

import pytest

import trellisk
from reference import detect as reference_detect
from support import bits

NAN = math.nan
INF = math.inf
XI2 = [[0.9, 0.0], [0.0, 0.9]]

WORKED = [
    # (tokens, n, k, xi, gamma, expected)
    ([0], 1, 1, [[0.5]], 1.0, -0.6931471824645996),
    ([5], 1, 1, [[0.5]], 1.0, 2.0),
    ([0], 1, 1, [[1.0]], 1.0, 2.0),
    ([0], 1, 1, [[NAN]], 1.0, 2.0),
    ([-1], 1, 1, [[0.5]], 1.0, 2.0),
    ([0], 1, 1, [[-1.0]], 5.0, 0.6931471824645996),
    ([0], 1, 1, [[0.99999994]], 1.0, -16.63553237915039),
    ([0, 1], 2, 2, XI2, 1.0, -4.605169773101807),
    ([1, 0], 2, 2, XI2, 1.0, -4.605169773101807),
    ([0, 7, 1], 2, 3, XI2, 0.5, -3.6051697731018066),
    ([3], 2, 1, [[0.5], [0.0, 0.0, 0.0, 0.5]], 1.0, -0.6931471824645996),
    ([0, 0, 0], 2, 3, [[0.5], [0.9]], 1.0, -5.298316955566406),
    ([0], 1, 1, [[0.5], [0.99]], 1.0, -0.6931471824645996),
    ([0], 2, 1, [[0.5], [0.99]], 1.0, -4.605171203613281),
    ([9] * 7, 1, 7, [[0.5]], 0.1, 1.4000000953674316),
    # k = 0: every cell is 0 * gamma, and xi is not read.
    ([1, 2], 1, 0, [], 1.0, 0.0),
    ([1, 2], 1, 0, [], -1.0, -0.0),
    ([1, 2], 1, 0, [], INF, NAN),
    ([1, 2], 1, 0, [], NAN, NAN),
    # No window or no shift: an empty search.
    ([1, 2], 3, 3, [], 1.0, INF),
    ([], 1, 1, [], 1.0, INF),
    ([1, 2], 0, 1, [], 1.0, INF),
    ([1, 2], 0, 2, [], NAN, INF),
    # Gamma carried through the alignment.
    ([0], 1, 1, [[0.5]], NAN, NAN),
    ([0], 1, 1, [[0.5]], INF, INF),
    ([0], 1, 1, [[0.5]], -INF, -INF),
    # Pairings of cost 0 against gaps of -0.0: the earlier equal value wins.
    ([0], 1, 1, [[0.0]], -0.0, -0.0),
    ([0], 1, 1, [[0.0]], 0.0, 0.0),
]


@pytest.mark.parametrize("tokens, n, k, xi, gamma, expected", WORKED)
def test_worked_values(tokens, n, k, xi, gamma, expected):
    assert bits(trellisk.detect(tokens, n, k, xi, gamma)) == bits(expected)


def test_border_is_formed_once_not_accumulated():
    # Ten gaps of 0.1 are exactly 1.0 as 10 * 0.1, but 1.0000001 as ten additions.
    assert trellisk.detect([], 1, 0, [], 0.1) == 0.0
    assert trellisk.detect([9] * 10, 1, 10, [[0.5]], 0.1) == reference_detect([9] * 10, 1, 10, [[0.5]], 0.1)


ENTRIES = [NAN, INF, -INF, -1.0, 0.0, -0.0, 1.0, 2.0, 0.99999994, 1e39, -1e-45]
GAMMAS = [0.0, -0.0, 0.25, 1.0, -0.5, -3.0, INF, -INF, NAN, 1e38, 3.4e38]


def random_case(rng):
    length = rng.randrange(0, 8)
    k = rng.randrange(0, length + 2)
    n = rng.randrange(0, 5)
    tokens = [rng.choice([rng.randrange(-2, 7), rng.randrange(-(2**63), 2**63)]) for _ in range(length)]
    rows = n + rng.choice([0, 0, 1, 2])
    xi = [
        [rng.choice(ENTRIES) if rng.random() < 0.2 else rng.random() for _ in range(rng.randrange(0, 7))]
        for _ in range(rows)
    ]
    gamma = rng.choice(GAMMAS + [rng.uniform(-2, 2)])
    return tokens, n, k, xi, gamma


@pytest.mark.parametrize("seed", range(8))
def test_agrees_with_slow_reference(seed):
    rng = random.Random(seed)
    for _ in range(50):
        case = random_case(rng)
        assert bits(trellisk.detect(*case)) == bits(reference_detect(*case)), case



def long_window_case(rng, gamma, kind):
    """One window of 48 tokens against 128 rows: long enough that detect bounds groups of shifts
    before it aligns any. One shift follows the tokens ("planted"), rows repeat every 16 so that
    shifts tie ("ties"), or neither; a few entries are negative or at least 1."""
    n, k, vocab = 128, 48, 150
    tokens = [rng.randrange(0, vocab + 3) for _ in range(k)]
    xi = [[rng.random() for _ in range(vocab)] for _ in range(n)]
    if kind == "planted":
        shift = rng.randrange(0, n)
        for e in range(k):
            if tokens[e] < vocab:
                xi[(shift + e) % n][tokens[e]] = 0.999
    elif kind == "ties":
        xi = [xi[r % 16] for r in range(n)]
    for _ in range(4):
        xi[rng.randrange(n)][rng.randrange(vocab)] = rng.choice([-1.0, 1.0, 2.5])
    return tokens, n, k, xi, gamma


@pytest.mark.parametrize("gamma, kind", [(0.0, "planted"), (1.0, "ties"), (0.0, "neither"), (0.5, "neither")])
def test_long_windows_agree_with_slow_reference(gamma, kind):
    case = long_window_case(random.Random(7), gamma, kind)
    assert bits(trellisk.detect(*case)) == bits(reference_detect(*case))
