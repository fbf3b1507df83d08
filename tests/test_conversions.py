"""Argument conversions: what each Python value becomes, and what each bad one raises."""

import math
import random

import numpy as np
import pytest

import trellisk
from support import Float, Index, bits
from reference import detect as reference_detect

# A key whose entries differ everywhere, so that the statistic of a token
# list against it tells the list apart from others of its length.
_rng = random.Random(1)
KEY = [[_rng.random() for _ in range(8)] for _ in range(3)]


def probe(tokens, length):
    return trellisk.detect(tokens, 3, length, KEY, 1e30)


class ItemsOnly:
    """Item access by position and a length query that raises: three items."""

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return i + 1


class ShortLength:
    """Reports length 0 but yields five items."""

    def __len__(self):
        return 0

    def __getitem__(self, i):
        if i >= 5:
            raise IndexError(i)
        return 4 - i


class HugeLength(ShortLength):
    def __len__(self):
        return 2**62


class Outer:
    class Inner:
        pass


class NoQualname(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return super().__getattribute__(name)


class OddQualname(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return 42
        return super().__getattribute__(name)


class Raises:
    def __init__(self, exception):
        self.exception = exception

    def __index__(self):
        raise self.exception

    def __float__(self):
        raise self.exception


class FailingIteration:
    def __init__(self, exception):
        self.exception = exception

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i == 1:
            raise self.exception
        return 0


class TypeErrorSubclass(TypeError):
    pass


def generator():
    yield 1


TOKEN_VALUES = [
    ([], []),
    ((), []),
    ("", []),
    (b"\x01\x02", [1, 2]),
    (bytearray(b"\x02\x01"), [2, 1]),
    (range(3), [0, 1, 2]),
    ([True, False], [1, 0]),
    ([-1, 3], [-1, 3]),
    ([2**63 - 1, -(2**63)], [2**63 - 1, -(2**63)]),
    ([Index(2), Index(-5)], [2, -5]),
    (ItemsOnly(), [1, 2, 3]),
    (ShortLength(), [4, 3, 2, 1, 0]),
]


@pytest.mark.parametrize("tokens, expected", TOKEN_VALUES)
def test_token_values(tokens, expected):
    assert bits(probe(tokens, len(expected))) == bits(probe(expected, len(expected)))


def test_tokens_are_read_in_order():
    assert probe([0, 1, 2], 3) != probe([2, 1, 0], 3)


def type_name_error(name):
    return f"'{name}' object cannot be converted to 'Sequence'"


TOKEN_ERRORS = [
    # (tokens, exception type, message)
    (5, TypeError, "argument 'tokens': " + type_name_error("int")),
    (None, TypeError, "argument 'tokens': " + type_name_error("NoneType")),
    ({1: 2}, TypeError, "argument 'tokens': " + type_name_error("dict")),
    ({1}, TypeError, "argument 'tokens': " + type_name_error("set")),
    (generator(), TypeError, "argument 'tokens': " + type_name_error("generator")),
    (iter([1]), TypeError, "argument 'tokens': " + type_name_error("list_iterator")),
    (Outer.Inner(), TypeError, "argument 'tokens': " + type_name_error("Outer.Inner")),
    (NoQualname("T", (), {})(), TypeError, "argument 'tokens': " + type_name_error("<failed to extract type name>")),
    (OddQualname("T", (), {})(), TypeError, "argument 'tokens': " + type_name_error("<failed to extract type name>")),
    ("ab", TypeError, "argument 'tokens': 'str' object cannot be interpreted as an integer"),
    ([1.0], TypeError, "argument 'tokens': 'float' object cannot be interpreted as an integer"),
    ([None], TypeError, "argument 'tokens': 'NoneType' object cannot be interpreted as an integer"),
    ([2**63], OverflowError, "Python int too large to convert to C long"),
    ([-(2**63) - 1], OverflowError, "Python int too large to convert to C long"),
    ([Raises(ValueError("bad index"))], ValueError, "bad index"),
    ([Raises(TypeError("bad index"))], TypeError, "argument 'tokens': bad index"),
    ([Raises(TypeErrorSubclass("bad index"))], TypeErrorSubclass, "bad index"),
    (FailingIteration(KeyError("k")), KeyError, "'k'"),
    (FailingIteration(TypeError("halfway")), TypeError, "argument 'tokens': halfway"),
    (HugeLength(), MemoryError, ""),
]


@pytest.mark.parametrize("tokens, exception, message", TOKEN_ERRORS)
def test_token_errors(tokens, exception, message):
    with pytest.raises(BaseException) as info:
        trellisk.detect(tokens, 1, 1, [[0.5]], 1.0)
    assert type(info.value) is exception
    assert str(info.value) == message


def test_wrapped_type_error_keeps_cause_and_drops_context():
    cause = ValueError("root")
    error = TypeError("inner")
    error.__cause__ = cause
    with pytest.raises(TypeError) as info:
        trellisk.detect([Raises(error)], 1, 1, [[0.5]], 1.0)
    assert str(info.value) == "argument 'tokens': inner"
    assert info.value.__cause__ is cause
    assert info.value.__suppress_context__ is True
    assert info.value is not error and info.value.__context__ is None
    # The traceback starts at the call, not inside the argument's method.
    assert info.value.__traceback__.tb_next is None


def test_unprefixed_error_keeps_its_own_traceback():
    with pytest.raises(ValueError) as info:
        trellisk.detect([Raises(ValueError("bad"))], 1, 1, [[0.5]], 1.0)
    assert info.value.__traceback__.tb_next is not None


def test_sequence_type_error_has_no_cause():
    with pytest.raises(TypeError) as info:
        trellisk.detect([], 1, 1, 0.5, 1.0)
    assert str(info.value) == "argument 'xi': " + type_name_error("float")
    assert info.value.__cause__ is None and info.value.__suppress_context__ is True


def test_exception_whose_str_raises():
    # The text of the TypeError cannot be made: the error of str() is raised instead.
    class BadStr(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    error = TypeError(BadStr())
    with pytest.raises(RuntimeError, match="no text"):
        trellisk.detect([Raises(error)], 1, 1, [[0.5]], 1.0)
    assert trellisk.detect([0], 1, 1, [[0.5]], 1.0) < 0


UNSIGNED = [
    (0, 0),
    (2**64 - 1, 2**64 - 1),
    (True, 1),
    (Index(7), 7),
]


@pytest.mark.parametrize("value, expected", UNSIGNED)
def test_unsigned_values(value, expected):
    # k = len(tokens) + 1 leaves no window whatever n is, so n only has to convert.
    assert trellisk.detect([], value, 1, [], 1.0) == math.inf
    assert trellisk.permutation_test_parallel([], value, 1, 0, 1.0, 0) == 1.0


UNSIGNED_ERRORS = [
    (-1, OverflowError, "can't convert negative int to unsigned"),
    (2**64, OverflowError, "int too big to convert"),
    (3.0, TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
    ("3", TypeError, "argument 'n': 'str' object cannot be interpreted as an integer"),
    (Raises(TypeErrorSubclass("no")), TypeErrorSubclass, "no"),
]


@pytest.mark.parametrize("value, exception, message", UNSIGNED_ERRORS)
def test_unsigned_errors(value, exception, message):
    with pytest.raises(BaseException) as info:
        trellisk.detect([0], value, 1, [[0.5]], 1.0)
    assert type(info.value) is exception
    assert str(info.value) == message


KEYS = [
    [],
    [[], [0.5, 1]],
    [""],
    [(0.25,), range(1)],
    [[Float(0.5), Index(0), True]],
    [[1e39, math.nan, -1.0, -1e39, 0.1, 5e-46]],
]


@pytest.mark.parametrize("xi", KEYS)
@pytest.mark.parametrize("gamma", [1.0, 1e39, -1e39, Float(0.5), Index(2), 0.1])
def test_key_values(xi, gamma):
    n = max(len(xi), 1)
    for tokens in ([0], [1, 2], [0, 3, 5, 1], [4]):
        for k in range(len(tokens) + 2):
            if k >= 1 and k <= len(tokens) and len(xi) < n:
                continue
            expected = reference_detect(
                tokens, n, k, [[float(u) for u in row] for row in xi], float(gamma)
            )
            assert bits(trellisk.detect(tokens, n, k, xi, gamma)) == bits(expected)


KEY_ERRORS = [
    # (xi, gamma, exception type, message)
    ([0.5], 1.0, TypeError, "argument 'xi': " + type_name_error("float")),
    ([[0.5], 7], 1.0, TypeError, "argument 'xi': " + type_name_error("int")),
    (5, 1.0, TypeError, "argument 'xi': " + type_name_error("int")),
    (["ab"], 1.0, TypeError, "argument 'xi': must be real number, not str"),
    ([[None]], 1.0, TypeError, "argument 'xi': must be real number, not NoneType"),
    ([[10**400]], 1.0, OverflowError, "int too large to convert to float"),
    ([[Raises(ZeroDivisionError("z"))]], 1.0, ZeroDivisionError, "z"),
    ([FailingIteration(TypeError("row"))], 1.0, TypeError, "argument 'xi': row"),
    ([[0.5]], "1", TypeError, "argument 'gamma': must be real number, not str"),
    ([[0.5]], 10**400, OverflowError, "int too large to convert to float"),
    ([[0.5]], None, TypeError, "argument 'gamma': must be real number, not NoneType"),
]


@pytest.mark.parametrize("xi, gamma, exception, message", KEY_ERRORS)
def test_key_and_gamma_errors(xi, gamma, exception, message):
    with pytest.raises(BaseException) as info:
        trellisk.detect([0], 1, 1, xi, gamma)
    assert type(info.value) is exception
    assert str(info.value) == message


def test_first_failing_parameter_is_reported():
    with pytest.raises(TypeError, match="argument 'tokens'"):
        trellisk.detect(5, -1, 1, 0.5, "x")
    with pytest.raises(OverflowError):
        trellisk.detect([0], -1, "k", 0.5, "x")
    with pytest.raises(TypeError, match="argument 'test_result'"):
        trellisk.permutation_test_parallel([0], 1, 1, 1, "x", -1)
    with pytest.raises(OverflowError):
        trellisk.permutation_test_parallel([0], 1, 1, 1, 0.0, -1)


def test_later_parameters_are_not_converted():
    seen = []

    class Spy:
        def __index__(self):
            seen.append("index")
            return 1

    with pytest.raises(TypeError):
        trellisk.detect(None, Spy(), Spy(), [], 1.0)
    assert seen == []


def test_parameters_are_converted_in_declaration_order():
    seen = []

    class Spy:
        def __init__(self, name, value):
            self.name, self.value = name, value

        def __index__(self):
            seen.append(self.name)
            return self.value

        def __float__(self):
            seen.append(self.name)
            return float(self.value)

    trellisk.detect([Spy("tokens", 0)], Spy("n", 1), Spy("k", 1), [[Spy("xi", 0.5)]], Spy("gamma", 1))
    assert seen == ["tokens", "n", "k", "xi", "gamma"]
    seen.clear()
    trellisk.permutation_test_parallel([Spy("tokens", 0)], Spy("n", 1), Spy("k", 1), Spy("vocab_size", 2),
                                       Spy("test_result", 0), Spy("n_runs", 1))
    assert seen == ["tokens", "n", "k", "vocab_size", "test_result", "n_runs"]


class Rows:
    """Rows by position, with a length query that raises or reports `length`."""

    def __init__(self, rows, length=None):
        self.rows, self.length = rows, length

    def __len__(self):
        if self.length is None:
            raise RuntimeError("no length")
        return self.length

    def __getitem__(self, i):
        return self.rows[i]


@pytest.mark.parametrize("length", [None, 0, 2, 2**62])
def test_keys_whose_length_is_wrong(length):
    rows = [[0.5, 0.25, 0.125], [0.75, 0.0625, 0.5], [0.375, 0.875, 0.25]]
    for n, k in ((3, 2), (2, 3), (1, 1)):
        assert bits(trellisk.detect([2, 0, 1], n, k, Rows(rows, length), 0.5)) == \
            bits(trellisk.detect([2, 0, 1], n, k, rows, 0.5))


# Calls whose limit or allocation fails only once every argument has converted.
HELD_BACK = [
    (([1, 2], 1, 4, [[0.5]]), ValueError, "k = 4 exceeds len(tokens) + 1 = 3"),
    (([0, 1], 3, 1, [[0.5], [0.5]]), ValueError, "xi has 2 rows, fewer than n = 3"),
    ((list(range(8)) * 8, 2**50, 2, np.broadcast_to(np.full(8, 0.5), (2**50, 8))), MemoryError, ""),
    # A table for the rows the key reports would not fit; the rows it has are too few.
    ((list(range(8)) * 8, 2**50, 2, Rows([[0.5]] * 3, 2**62)), ValueError, "xi has 3 rows, fewer than n = 1125899906842624"),
]


@pytest.mark.parametrize("arguments, exception, message", HELD_BACK)
def test_a_failing_gamma_comes_before_limits(arguments, exception, message):
    with pytest.raises(TypeError, match="^argument 'gamma': must be real number, not str$"):
        trellisk.detect(*arguments, "g")
    with pytest.raises(BaseException) as info:
        trellisk.detect(*arguments, 1.0)
    assert type(info.value) is exception and str(info.value) == message


class ListSubclass(list):
    """Read through the iterator, item by item: the way every list was read before exact ones
    were read directly."""


class TupleSubclass(tuple):
    pass


class FloatSubclass(float):
    pass


class IntSubclass(int):
    pass


class IntWithFloat(int):
    def __float__(self):
        return 0.375


class Hook:
    """A key entry or token whose conversion logs itself and then runs `action`, which may
    change the sequences being read."""

    def __init__(self, log, value, action=None):
        self.log, self.value, self.action = log, value, action

    def convert(self):
        self.log.append(self.value)
        if self.action:
            self.action()
        return self.value

    def __float__(self):
        return float(self.convert())

    def __index__(self):
        return int(self.convert())

    def __repr__(self):
        return f"Hook({self.value})"


def _changed_row(change):
    """A key whose first row is changed by the conversion of its third entry."""
    def build(L, T, h):
        row = L([0.5, 0.25])
        row.extend([h(0.125, lambda: change(row, h)), 0.375, h(0.4375), 0.3125])
        return L([row, L([0.75])])
    return build


def _changed_key(change):
    """A key changed by the conversion of its first row's second entry."""
    def build(L, T, h):
        key = L([])
        key.extend([L([0.5, h(0.25, lambda: change(key, L, h)), 0.75]), L([0.125]), L([0.375])])
        return key
    return build


# (name, build): build(list type, tuple type, hook maker) gives a key.
HOOKED_KEYS = [
    ("exact floats and ints",
     lambda L, T, h: L([L([0.5, 1, -0.0, 2**70, math.nan, math.inf, 1e39, 5e-46]), L([0.125, 3])])),
    ("tuples", lambda L, T, h: T([T([0.5, 0.75]), T([0.125, h(0.25), 0.0625])])),
    ("an int too large for a float", lambda L, T, h: L([L([0.5, 0.25]), L([0.5, 10**400, h(0.75)])])),
    ("bools and subclasses",
     lambda L, T, h: L([L([True, FloatSubclass(0.25), IntSubclass(1), IntWithFloat(1), False, 0.5])])),
    ("a hook that raises", lambda L, T, h: L([L([0.5, h(0.25, lambda: 1 / 0), h(0.75)])])),
    ("a row that shrinks", _changed_row(lambda row, h: row.__delitem__(slice(3, None)))),
    ("a row that grows", _changed_row(lambda row, h: row.extend([0.0625, h(0.875), 2]))),
    ("a row changed ahead", _changed_row(lambda row, h: row.__setitem__(3, h(0.6875)))),
    ("a row cleared", _changed_row(lambda row, h: row.clear())),
    ("rows removed", _changed_key(lambda key, L, h: key.__delitem__(slice(1, None)))),
    ("rows added", _changed_key(lambda key, L, h: key.append(L([0.625, h(0.5)])))),
]


def outcome(call):
    try:
        return bits(call())
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("build", [case[1] for case in HOOKED_KEYS], ids=[case[0] for case in HOOKED_KEYS])
def test_exact_lists_read_as_any_sequence(build):
    # The same keys, built once of exact lists and tuples (read directly while no Python code can
    # run) and once of subclasses (read through their iterators): the same results and errors, the
    # same conversions in the same order, the same changes to the key.
    runs = []
    for L, T in ((list, tuple), (ListSubclass, TupleSubclass)):
        log = []
        key = build(L, T, lambda value, action=None: Hook(log, value, action))
        tokens = [0, 1, 2, 3, 4, 5, 6, 7]
        results = [outcome(lambda: trellisk.detect(tokens, n, k, key, 0.5)) for n, k in ((1, 1), (1, 8))]
        runs.append((results, log, repr(key)))
    assert runs[0] == runs[1]


def test_exact_token_lists_read_as_any_sequence():
    runs = []
    for L in (list, ListSubclass):
        log = []
        tokens = L([0, 1, True])
        tokens.extend([Hook(log, 2, lambda: tokens.append(Hook(log, 3))), IntSubclass(4), 5])
        big = L([0, 1, 2**63, Hook(log, 2)])
        runs.append((outcome(lambda: probe(tokens, 3)), outcome(lambda: probe(big, 1)), log, len(tokens)))
    assert runs[0] == runs[1]
