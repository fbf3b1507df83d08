"""Hostile arguments: random junk through both functions, and inputs beyond the computation's limits.

Every call returns a float or raises an ordinary exception. None crashes or hangs, modifies its
arguments, or keeps a reference to anything it was given."""

import array
import math
import os
import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import trellisk
from support import count_changes, owned_objects

# Set by scripts/run-sanitized. AddressSanitizer's operator new aborts the
# process instead of throwing std::bad_alloc, so allocations that only a
# throwing operator new can refuse cannot be tried under it.
SANITIZED = os.environ.get("TRELLISK_SANITIZED") == "1"
needs_throwing_new = pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's operator new never throws")

DETECT = ("tokens", "n", "k", "xi", "gamma")
PERMUTATION = ("tokens", "n", "k", "vocab_size", "test_result", "n_runs")


# Probe objects: each has some of the protocol methods, and each method
# returns what it was given, raises, or (for iteration) fails part way.

class ProbeError(Exception):
    pass


class ProbeTypeError(TypeError):
    """Passed on by the module without the parameter's name, unlike TypeError itself."""


class IntSubclass(int):
    pass


class FloatSubclass(float):
    pass


RAISED = [ProbeError, TypeError, ProbeTypeError, ValueError, OverflowError, IndexError, StopIteration,
          MemoryError]


def _fail_after(items, error):
    yield from items
    raise error("probe")


def _perform(action):
    kind, payload = action
    if kind == "raise":
        raise payload("probe")
    return payload


def _index(self):
    return _perform(self.actions["__index__"])


def _float(self):
    return _perform(self.actions["__float__"])


def _len(self):
    return _perform(self.actions["__len__"])


def _iter(self):
    kind, payload = self.actions["__iter__"]
    if kind == "iterate":
        return iter(payload)
    if kind == "fail after":
        return _fail_after(*payload)
    return _perform((kind, payload))  # raises, or returns something that is not an iterator


def _getitem(self, i):
    kind, payload = self.actions["__getitem__"]
    if kind == "raise":
        raise payload("probe")
    items, error = payload if kind == "fail after" else (payload, IndexError)
    if i < len(items):
        return items[i]
    raise error(i)


METHODS = {"__index__": _index, "__float__": _float, "__len__": _len, "__iter__": _iter,
           "__getitem__": _getitem}


class Probe:
    def __init__(self, actions):
        self.actions = actions

    def __repr__(self):
        return f"Probe({self.actions!r})"


_probe_classes = {}


def probe_class(methods):
    """One class per set of methods: which slots a type fills decides which protocols it offers."""
    key = tuple(sorted(methods))
    if key not in _probe_classes:
        _probe_classes[key] = type("Probe", (Probe,), {name: METHODS[name] for name in key})
    return _probe_classes[key]


# Values

EXTREME_INTS = [2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64 - 1, 2**64, 10**400, -(10**400)]
ANY_INT = st.one_of(st.integers(-2, 12), st.sampled_from(EXTREME_INTS), st.integers())
FLOATS = st.one_of(st.floats(), st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 1e39, -1e39, 5e-324]))
KEY_FLOATS = st.one_of(st.floats(0, 1, exclude_max=True), FLOATS)
# Reported lengths, true or not. Lengths that a reservation refuses before
# allocating stand for every length beyond memory (see needs_throwing_new).
LENGTHS = st.sampled_from([0, 1, 3, 1000, 2**62, 2**63 - 1, -1, 2**64, "3", 1.0, None, IntSubclass(2)])
WRONG_INDEX = st.sampled_from([1.5, "3", None, IntSubclass(3), True, [1]])
WRONG_FLOAT = st.sampled_from([1, "x", None, FloatSubclass(0.5), [1.0]])
NOT_ITERATORS = st.sampled_from([[1, 2], 5, None])

NUMERIC_DTYPES = ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "?", "f2", "f4", "f8", ">f8", ">i8", "c8"]
OTHER_DTYPES = ["M8[s]", "U2"]


def action(returns):
    return st.one_of(st.tuples(st.just("return"), returns), st.tuples(st.just("raise"), st.sampled_from(RAISED)))


def sequence_action(children):
    items = st.lists(children, max_size=6)
    failing = st.tuples(items, st.sampled_from(RAISED))
    return st.one_of(st.tuples(st.just("iterate"), items), st.tuples(st.just("fail after"), failing),
                     st.tuples(st.just("return"), NOT_ITERATORS),
                     st.tuples(st.just("raise"), st.sampled_from(RAISED)))


def item_action(children):
    items = st.lists(children, max_size=6)
    return st.one_of(st.tuples(st.just("items"), items),
                     st.tuples(st.just("fail after"), st.tuples(items, st.sampled_from(RAISED))),
                     st.tuples(st.just("raise"), st.sampled_from(RAISED)))


def probes(children, ints):
    actions = {
        "__index__": action(st.one_of(ints, WRONG_INDEX)),
        "__float__": action(st.one_of(FLOATS, WRONG_FLOAT)),
        "__len__": action(LENGTHS),
        "__iter__": sequence_action(children),
        "__getitem__": item_action(children),
    }
    method_sets = st.sets(st.sampled_from(sorted(METHODS)), min_size=1)

    @st.composite
    def probe(draw):
        methods = sorted(draw(method_sets))
        return probe_class(methods)({name: draw(actions[name]) for name in methods})

    return probe()


def _layout(drawn):
    a, layout = drawn
    if layout == "reversed" and a.ndim:
        return a[::-1]
    if layout == "step" and a.ndim:
        return a[::2]
    if layout == "transposed":
        return a.T
    if layout == "broadcast" and a.ndim and a.shape[0]:
        return np.broadcast_to(a[:1], (3,) + a.shape[1:])
    if layout == "read-only":
        a.flags.writeable = False
    return a


def arrays(dtypes=NUMERIC_DTYPES + OTHER_DTYPES, min_dims=0, max_dims=3):
    """Small NumPy arrays of random bytes (so every NaN, infinity and integer extreme turns up), in
    the layouts a buffer can have: reversed, strided, transposed, zero-stride."""
    def build(drawn):
        dtype, shape, raw, layout = drawn
        dtype = np.dtype(dtype)
        size = math.prod(shape) * dtype.itemsize
        a = np.frombuffer(raw.ljust(size, b"\x00")[:size], dtype).reshape(shape).copy()
        return _layout((a, layout))

    return st.tuples(st.sampled_from(dtypes), st.lists(st.integers(0, 4), min_size=min_dims, max_size=max_dims),
                     st.binary(max_size=512),
                     st.sampled_from(["plain", "reversed", "step", "transposed", "broadcast", "read-only"])).map(build)


def other_buffers():
    return st.one_of(st.binary(max_size=6).map(bytearray), st.binary(max_size=6).map(memoryview),
                     st.lists(st.floats(), max_size=6).map(lambda v: array.array("d", v)),
                     st.lists(st.integers(-(2**63), 2**63 - 1), max_size=6).map(lambda v: array.array("q", v)))


def junk(ints):
    """Anything: scalars, text, buffers, and lists, tuples and probes nested a few levels deep.
    `ints` are the integers that may appear, directly or from a probe's __index__."""
    leaves = st.one_of(ints, FLOATS, st.none(), st.booleans(), st.text(max_size=4), st.binary(max_size=4),
                       st.complex_numbers(), arrays(), other_buffers())

    def extend(children):
        return st.one_of(st.lists(children, max_size=6), st.lists(children, max_size=6).map(tuple),
                         probes(children, ints))

    return st.recursive(leaves, extend, max_leaves=8)


def _same(value):
    return value


def weighted(*choices):
    """one_of with weights: (weight, strategy) pairs. one_of drops repeats of the same strategy
    object, so each repeat is a distinct (identity) map of it."""
    return st.one_of(*[strategy.map(_same) for weight, strategy in choices for _ in range(weight)])


def mostly(valid, ints):
    """Usually a value of the parameter's own kind, so that calls get past the other parameters."""
    return weighted((6, valid), (1, junk(ints)))


SMALL = st.integers(0, 6)
TOKEN_IDS = st.integers(-2, 12)
INT64 = st.integers(-(2**63), 2**63 - 1)
OUTSIDE_UINT64 = st.one_of(st.integers(-(2**70), -1), st.integers(2**64, 2**70))
TOKENS = mostly(weighted((2, st.lists(TOKEN_IDS, max_size=10)), (1, st.lists(TOKEN_IDS, max_size=10).map(tuple)),
                         (1, st.lists(st.one_of(TOKEN_IDS, INT64), max_size=10)),
                         (1, st.lists(st.one_of(TOKEN_IDS, ANY_INT), max_size=10)),
                         (1, arrays(NUMERIC_DTYPES, 1, 1)), (1, st.binary(max_size=10)),
                         (1, st.one_of(st.integers(0, 10).map(range), st.just(range(2**61))))),
                ANY_INT)
ROWS = st.one_of(st.lists(KEY_FLOATS, max_size=10), st.lists(KEY_FLOATS, max_size=10).map(tuple),
                 arrays(["f2", "f4", "f8", ">f8", "i4"], 1, 1))
XI = mostly(st.one_of(st.lists(ROWS, max_size=8), st.lists(ROWS, max_size=8).map(tuple),
                      arrays(["f2", "f4", "f8", ">f8", "f4", "i8"], 2, 2)),
            ANY_INT)
REAL = mostly(weighted((4, FLOATS), (1, ANY_INT)), ANY_INT)
UNSIGNED = mostly(weighted((6, SMALL), (1, st.integers(0, 2**64 - 1)), (1, ANY_INT)), ANY_INT)
# A permutation test's n is small, or so large that a trial's storage cannot
# be allocated at all; anything in between is merely slow. Its n_runs stays
# small: every trial runs, however many are asked for.
PERM_N_INTS = weighted((6, SMALL), (1, st.integers(2**58, 2**64 - 1)), (1, OUTSIDE_UINT64))
RUNS_INTS = weighted((6, st.integers(0, 4)), (1, OUTSIDE_UINT64))

DETECT_VALUES = {"tokens": TOKENS, "n": UNSIGNED, "k": UNSIGNED, "xi": XI, "gamma": REAL}
PERMUTATION_VALUES = {"tokens": TOKENS, "n": mostly(PERM_N_INTS, PERM_N_INTS), "k": UNSIGNED,
                      "vocab_size": UNSIGNED, "test_result": REAL, "n_runs": mostly(RUNS_INTS, RUNS_INTS)}
UNKNOWN_NAMES = ["bogus", "Tokens", "\udcff", "", "gamma", "vocab_size", "n_runs", "xi"]
# Values that binding refuses never reach a conversion, but keep them harmless anyway.
EXTRA = junk(RUNS_INTS)


def calls(names, values):
    """A call with one value per parameter, passed by position up to some point and by keyword
    after it, in any order; sometimes with one fault in the binding."""
    orders = st.permutations(names)
    unknown = st.sampled_from([u for u in UNKNOWN_NAMES if u not in names])
    faults = st.sampled_from([None] * 12 + ["extra", "missing", "unknown", "duplicate"])

    @st.composite
    def call(draw):
        chosen = {name: draw(values[name]) for name in names}
        split = draw(st.integers(0, len(names)))
        args = [chosen[name] for name in names[:split]]
        kwargs = {name: chosen[name] for name in draw(orders) if name not in names[:split]}
        fault = draw(faults)
        if fault == "extra":
            args += draw(st.lists(EXTRA, min_size=1, max_size=3))
        elif fault == "missing" and kwargs:
            del kwargs[draw(st.sampled_from(sorted(kwargs)))]
        elif fault == "missing" and args:
            args.pop()
        elif fault == "unknown":
            kwargs[draw(unknown)] = draw(EXTRA)
        elif fault == "duplicate" and args:
            kwargs[names[draw(st.integers(0, split - 1))]] = draw(EXTRA)
        return args, kwargs

    return call()


# What a call may not change

def snapshot(obj):
    """Everything about an argument that a call could change: identities, contents, exported bytes."""
    if isinstance(obj, (list, tuple)):
        return type(obj), id(obj), tuple(snapshot(x) for x in obj)
    if isinstance(obj, dict):
        return dict, id(obj), tuple((k, snapshot(v)) for k, v in obj.items())
    if isinstance(obj, Probe):
        return type(obj), id(obj), snapshot(obj.actions)
    if isinstance(obj, np.ndarray):
        return np.ndarray, id(obj), obj.dtype.str, obj.shape, obj.strides, obj.flags.writeable, obj.tobytes()
    if isinstance(obj, (bytearray, array.array, memoryview)):
        return type(obj), id(obj), obj.tobytes() if hasattr(obj, "tobytes") else bytes(obj)
    if isinstance(obj, float):
        return float, struct.pack("<d", obj)
    if isinstance(obj, complex):
        return complex, struct.pack("<dd", obj.real, obj.imag)
    return type(obj), obj


def check(function, args, kwargs):
    before = snapshot(args), snapshot(kwargs)
    outcome, changed = count_changes(lambda: function(*args, **kwargs), owned_objects(args, kwargs))
    if isinstance(outcome, type):  # raised: an ordinary exception
        assert not issubclass(outcome, SystemError), outcome
    else:
        assert type(outcome) is float
    assert changed == []
    assert (snapshot(args), snapshot(kwargs)) == before


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # __index__ and __float__ returning subclasses
@given(calls(DETECT, DETECT_VALUES))
def test_detect_takes_any_arguments(call):
    check(trellisk.detect, *call)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@given(calls(PERMUTATION, PERMUTATION_VALUES))
def test_permutation_test_takes_any_arguments(call):
    check(trellisk.permutation_test_parallel, *call)


# Limits, end to end

ROW = np.full(8, 0.5)


def limit(name, call, exception, *marks):
    return pytest.param(call, exception, id=name, marks=marks)


LIMITS = [
    limit("detect: k > len(tokens) + 1", lambda: trellisk.detect([1, 2], 1, 4, [[0.5]], 1.0), ValueError),
    limit("detect: k = 2**64 - 1", lambda: trellisk.detect([1, 2], 1, 2**64 - 1, [[0.5]], 1.0), ValueError),
    limit("detect: k > len(tokens) + 1, token buffer",
          lambda: trellisk.detect(np.arange(3), 1, 5, [[0.5]], 1.0), ValueError),
    limit("permutation: k > len(tokens) + 1, before any of 2**64 - 1 runs",
          lambda: trellisk.permutation_test_parallel([1, 2], 1, 4, 5, -1.0, 2**64 - 1), ValueError),
    limit("permutation: k = 2**64 - 1",
          lambda: trellisk.permutation_test_parallel([], 1, 2**64 - 1, 5, -1.0, 3), ValueError),
    limit("detect: too few rows", lambda: trellisk.detect([0, 1], 3, 1, [[0.5], [0.5]], 1.0), ValueError),
    limit("detect: too few rows, key buffer",
          lambda: trellisk.detect([0, 1], 5, 2, np.zeros((4, 3)), 1.0), ValueError),
    limit("detect: n = 2**64 - 1 rows, zero-stride key",
          lambda: trellisk.detect([0], 2**64 - 1, 1, np.broadcast_to(ROW, (2**40, 8)), 1.0), ValueError),
    # 64 tokens against 2**50 rows that take no memory: a cost table of 2**58 bytes.
    limit("detect: cost table beyond memory",
          lambda: trellisk.detect(list(range(8)) * 8, 2**50, 2, np.broadcast_to(ROW, (2**50, 8)), 1.0),
          MemoryError),
    limit("permutation: n = 2**60",
          lambda: trellisk.permutation_test_parallel([1, 2, 3], 2**60, 2, 10, -1.0, 1000), MemoryError),
    # The first trial that fails stops the rest: this does not run 2**64 - 1 trials.
    limit("permutation: n = 2**64 - 1 over 2**64 - 1 runs",
          lambda: trellisk.permutation_test_parallel([1, 2, 3], 2**64 - 1, 2, 2**64 - 1, -1.0, 2**64 - 1),
          MemoryError),
    limit("tokens: reported length 2**61", lambda: trellisk.detect(range(2**61), 1, 1, [[0.5]], 1.0), MemoryError),
    limit("tokens: 2**59 from a zero-stride buffer",
          lambda: trellisk.detect(np.broadcast_to(np.int64(0), (2**59,)), 1, 1, [[0.5]], 1.0), MemoryError,
          needs_throwing_new),
    limit("permutation tokens: 2**59 from a zero-stride buffer",
          lambda: trellisk.permutation_test_parallel(np.broadcast_to(np.int8(1), (2**59,)), 1, 1, 2, -1.0, 1),
          MemoryError, needs_throwing_new),
    limit("key row: reported length 2**57",
          lambda: trellisk.detect([0], 1, 1, [probe_class({"__len__", "__getitem__"})(
              {"__len__": ("return", 2**57), "__getitem__": ("items", [0.5])})], 1.0),
          MemoryError, needs_throwing_new),
]


@pytest.mark.parametrize("call, exception", LIMITS)
def test_limits(call, exception):
    with pytest.raises(exception):
        call()
    # Nothing is left half done: both functions still work, the pool included.
    assert trellisk.detect([0], 1, 1, [[0.5]], 1.0) == -0.6931471824645996
    assert trellisk.permutation_test_parallel([0, 1], 2, 2, 3, math.inf, 20) == 1.0
