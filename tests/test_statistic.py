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


def keyed_case(rng, gamma):
    """A window of 16 tokens or more against 32 rows or more, where groups of shifts are bounded
    before any is aligned: one shift follows the tokens in some cases, rows repeat (shifts tie) in
    others, and a few entries are NaN, negative or at least 1."""
    length = rng.randrange(16, 30)
    k = rng.randrange(16, length + 1)
    n = rng.randrange(32, 70)
    vocab = rng.randrange(20, 200)
    tokens = [rng.randrange(0, vocab + 3) for _ in range(length)]
    xi = [[rng.random() for _ in range(vocab)] for _ in range(n)]
    if rng.random() < 0.6:
        window, shift = rng.randrange(0, length - k + 1), rng.randrange(0, n)
        for e in range(k):
            if tokens[window + e] < vocab:
                xi[(shift + e) % n][tokens[window + e]] = 0.999
    if rng.random() < 0.3:
        period = rng.choice([8, 16])
        xi = [xi[r % period] for r in range(n)]
    for _ in range(rng.choice([0, 0, 3])):
        xi[rng.randrange(n)][rng.randrange(vocab)] = rng.choice([NAN, -1.0, 1.0, -INF])
    return tokens, n, k, xi, gamma


@pytest.mark.parametrize("gamma", [0.0, -0.0, 1.0, 0.3, -0.5, 4.0])
def test_long_windows_agree_with_slow_reference(gamma):
    rng = random.Random(hash(gamma) & 0xFFFF)
    for _ in range(3):
        case = keyed_case(rng, gamma)
        assert bits(trellisk.detect(*case)) == bits(reference_detect(*case)), case[:3]
