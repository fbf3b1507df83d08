"""Ownership: a call keeps no reference to anything it was given, on success and on every failure
path, and repeated calls leave resident memory where it was."""

import gc
import itertools
import os

import numpy as np
import pytest

import trellisk
from support import Float, Index, count_changes, owned_objects

# Set by scripts/run-sanitized: AddressSanitizer keeps freed memory in
# quarantine, so resident memory says nothing about leaks there.
SANITIZED = os.environ.get("TRELLISK_SANITIZED") == "1"


# Exceptions are raised afresh: a stored one would keep, through its
# traceback, the frame that raised it, and so the object that holds it.
class Raising:
    def __index__(self):
        raise ValueError("probe")

    def __float__(self):
        raise ValueError("probe")


class Iterator:
    """Keeps its items to the end (a list iterator lets go of its list when it is exhausted, which
    would look like a change made by the call); may fail part way."""

    def __init__(self, items, fail_after):
        self.items = items
        self.fail_after = fail_after
        self.position = 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.position == self.fail_after:
            raise ValueError("probe")
        if self.position == len(self.items):
            raise StopIteration
        self.position += 1
        return self.items[self.position - 1]


class Sequence:
    """Hands out one stored iterator, so that a reference the call keeps to it shows; the length
    query may raise."""

    def __init__(self, items, fail_after=None, length_raises=False):
        self.items = items
        self.length_raises = length_raises
        self.iterator = Iterator(items, fail_after)

    def __len__(self):
        if self.length_raises:
            raise ValueError("probe")
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return self.iterator


def big(value):
    """A fresh int object, outside the interpreter's cache of small ints."""
    return int(str(1000 + value))


def defaults(function):
    """Arguments that convert and compute, made afresh for every call."""
    if function is trellisk.detect:
        return {"tokens": [big(0), 0, 1, 2, 1], "n": 2, "k": 2, "xi": [[0.5, 0.25, 0.125], [0.75, 0.5, 0.25]],
                "gamma": 1.0}
    return {"tokens": [big(0), 0, 1, 2, 1], "n": 2, "k": 2, "vocab_size": big(0), "test_result": -1.0, "n_runs": 3}


def positional(function, extra=()):
    return lambda: (list(defaults(function).values()) + list(extra), {})


D, P = trellisk.detect, trellisk.permutation_test_parallel
ROW = np.full(4, 0.5)
CALLS = [
    # (name, function, exception raised or None, make): make gives the changes to the defaults,
    # passed with them by keyword, or (positional values, keyword values) as they are.
    ("detect", D, None, positional(D)),
    ("detect by keyword", D, None, lambda: {}),
    ("detect, gamma by keyword after the others", D, None, lambda: (positional(D)()[0][:4], {"gamma": 1.0})),
    ("detect, buffers", D, None, lambda: {"tokens": np.arange(5), "xi": np.full((3, 4), 0.5)}),
    ("detect, buffer rows", D, None, lambda: {"xi": [np.full(4, 0.5), np.full(3, 0.25, np.float32)]}),
    ("detect, probes", D, None,
     lambda: {"tokens": Sequence([Index(big(1)), Index(1)]), "n": Index(1), "xi": [Sequence([Float(0.5), 0.25])]}),
    ("detect, length queries raise", D, None,
     lambda: {"tokens": Sequence([1, 0], length_raises=True), "xi": [Sequence([0.5], length_raises=True)] * 2}),
    ("permutation", P, None, positional(P)),
    ("permutation, buffer and probes", P, None,
     lambda: {"tokens": np.arange(5), "n": Index(2), "test_result": Float(-1.0)}),
    # binding
    ("detect: too many positional", D, TypeError, positional(D, [[big(1)]])),
    ("detect: unknown keyword", D, TypeError, lambda: {"bogus": [big(1)]}),
    ("detect: given twice", D, TypeError, lambda: (positional(D)()[0], {"xi": [[0.5]]})),
    ("detect: missing", D, TypeError, lambda: (positional(D)()[0][:4], {})),
    ("permutation: too many positional", P, TypeError, positional(P, [[big(1)]])),
    ("permutation: missing", P, TypeError, lambda: ([], {"tokens": [big(1)], "n": 2})),
    # conversions of detect, parameter by parameter
    ("tokens: not a sequence", D, TypeError, lambda: {"tokens": Index(1)}),
    ("tokens: an item without the index protocol", D, TypeError, lambda: {"tokens": [big(1), 2.5, big(2)]}),
    ("tokens: an item beyond int64", D, OverflowError, lambda: {"tokens": [big(1), 2**70 + big(0)]}),
    ("tokens: an item's __index__ raises", D, ValueError, lambda: {"tokens": [Index(big(1)), Raising()]}),
    ("tokens: iteration fails", D, ValueError, lambda: {"tokens": Sequence([big(1), big(2)], fail_after=1)}),
    ("tokens: unsigned buffer beyond int64", D, OverflowError, lambda: {"tokens": np.array([1, 2**63], np.uint64)}),
    ("n: a float", D, TypeError, lambda: {"n": 3.5}),
    ("n: negative", D, OverflowError, lambda: {"n": -big(0)}),
    ("n: __index__ gives 2**70", D, OverflowError, lambda: {"n": Index(2**70 + big(0))}),
    ("k: __index__ raises", D, ValueError, lambda: {"k": Raising()}),
    ("k: beyond uint64", D, OverflowError, lambda: {"k": 2**64 + big(0)}),
    ("xi: not a sequence", D, TypeError, lambda: {"xi": Index(1)}),
    ("xi: a row not a sequence", D, TypeError, lambda: {"xi": [[0.5, 0.25], Float(0.5)]}),
    ("xi: a row that is an int", D, TypeError, lambda: {"xi": [[0.5, 0.25], big(5)]}),
    ("xi: an entry without the float protocol", D, TypeError, lambda: {"xi": [[0.5], [0.25, "x"]]}),
    ("xi: an entry too large for a float", D, OverflowError, lambda: {"xi": [[0.5], [10**400 + big(0)]]}),
    ("xi: an entry's __float__ raises", D, ValueError, lambda: {"xi": [[0.5], [Float(0.5), Raising()]]}),
    ("xi: an entry's __float__ returns an int", D, TypeError, lambda: {"xi": [[Float(big(1))]]}),
    ("xi: a row's iteration fails", D, ValueError, lambda: {"xi": [[0.5], Sequence([0.5, 0.25], fail_after=1)]}),
    ("xi: rows of a 3-D buffer", D, TypeError, lambda: {"xi": np.zeros((2, 2, 2))}),
    ("xi: a buffer row among lists", D, TypeError, lambda: {"xi": [np.full(2, 0.5), [0.5, "x"]]}),
    ("gamma: a str", D, TypeError, lambda: {"gamma": "g"}),
    ("gamma: __float__ raises", D, ValueError, lambda: {"gamma": Raising()}),
    ("gamma: after key buffers", D, TypeError,
     lambda: {"tokens": np.arange(3), "xi": np.zeros((2, 3)), "gamma": None}),
    # conversions of the permutation test
    ("vocab_size: a float", P, TypeError, lambda: {"vocab_size": 2.0}),
    ("test_result: __float__ raises", P, ValueError, lambda: {"test_result": Raising()}),
    ("n_runs: negative", P, OverflowError, lambda: {"n_runs": -big(0)}),
    ("n_runs: after a token buffer", P, TypeError, lambda: {"tokens": np.arange(4), "n_runs": "3"}),
    # limits
    ("detect: k > len(tokens) + 1", D, ValueError, lambda: {"k": big(0)}),
    ("detect: too few rows", D, ValueError, lambda: {"n": 3}),
    ("detect: too few rows in a buffer", D, ValueError, lambda: {"n": 5, "xi": np.zeros((4, 3))}),
    ("detect: cost table beyond memory", D, MemoryError,
     lambda: {"tokens": list(range(64)), "n": 2**50, "xi": np.broadcast_to(ROW, (2**50, 4))}),
    ("permutation: k > len(tokens) + 1", P, ValueError, lambda: {"k": big(0)}),
    ("permutation: trial storage beyond memory", P, MemoryError, lambda: {"n": 2**60}),
]


@pytest.mark.parametrize("function, raised, make", [case[1:] for case in CALLS], ids=[case[0] for case in CALLS])
def test_reference_counts_are_unchanged(function, raised, make):
    made = make()
    args, kwargs = made if isinstance(made, tuple) else ([], {**defaults(function), **made})
    objects = owned_objects(args, kwargs)
    gc.collect()
    outcome, changed = count_changes(lambda: function(*args, **kwargs), objects)
    assert changed == []
    assert outcome is raised if raised else type(outcome) is float


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine holds freed memory")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
def test_resident_memory_stays_flat():
    rng = np.random.default_rng(3)
    tokens = rng.integers(0, 64, 64).tolist()
    xi = rng.random((8, 64)).tolist()
    array_tokens, array_xi = np.array(tokens), np.array(xi)
    bad_row = xi[:7] + [xi[7][:-1] + ["x"]]  # fails on the very last entry, after the other rows
    # Each kind of call leaves behind what a leak would: token and key buffers, rows, exceptions.
    calls = [
        lambda: D(tokens, 8, 2, xi, 0.5),
        lambda: D(array_tokens, 8, 2, array_xi, 0.5),
        lambda: D(tokens, 8, 2, bad_row, 0.5),
        lambda: D(tokens, 8, 2, xi, "gamma"),
        lambda: D(tokens + [2**64], 8, 2, xi, 0.5),
        lambda: D(tokens, 9, 4, xi, 0.5),
        lambda: D(tokens, 8, 2, xi, 0.5, 1),
        lambda: D(tokens, 8, 2, xi, gamma=0.5, bogus=1),
        lambda: P(tokens, 8, 2, 64, -30.0, next(runs)),
        lambda: P(tokens, 8, 2, 64, -30.0, -1),
    ]
    # Waking the pool costs more than the rest of a round: every eighth
    # permutation test runs a trial, the others convert and plan but run none.
    runs = itertools.cycle([1] + [0] * 7)

    def run(rounds):
        for _ in range(rounds):
            for call in calls:
                try:
                    call()
                except (TypeError, ValueError, OverflowError):
                    pass

    run(1000)
    gc.collect()
    before = resident_bytes()
    run(10**5 // len(calls))
    gc.collect()
    assert resident_bytes() - before < 4 * 2**20
