"""Arguments that export a buffer give exactly what the same values give as lists."""

import array
import ctypes
import math
import operator
import warnings

import numpy as np
import pytest

import trellisk
from support import bits

RNG = np.random.default_rng(5)
BASE_KEY = RNG.random((6, 9))
BASE_KEY[0, 1] = np.nan
BASE_KEY[1, 2] = 1.0
BASE_KEY[2, 3] = 1e39  # beyond float32: narrows to +inf
BASE_KEY[3, 0] = -0.5
TOKENS = [0, 3, 1, 8, 2, 2, 5, 7, 1]


def layouts(a):
    """The same 2-D values in several memory layouts (each still a 2-D array)."""
    return {
        "C": np.ascontiguousarray(a),
        "Fortran": np.asfortranarray(a),
        "reversed": np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
        "step": np.repeat(np.repeat(a, 2, axis=0), 3, axis=1)[::2, ::3],
    }


def detect_both(tokens, xi, n=4, k=3, gamma=0.25):
    as_list = trellisk.detect(np.asarray(tokens).tolist(), n, k, np.asarray(xi).tolist(), gamma)
    as_buffer = trellisk.detect(tokens, n, k, xi, gamma)
    return as_buffer, as_list


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
@pytest.mark.parametrize("layout", ["C", "Fortran", "reversed", "step"])
def test_key_buffers(dtype, layout):
    with np.errstate(over="ignore"):
        xi = layouts(BASE_KEY.astype(dtype))[layout]
    for n, k, gamma in [(4, 3, 0.25), (6, 9, 0.0), (1, 1, 1.0), (5, 2, -0.5)]:
        got, want = detect_both(np.array(TOKENS), xi, n, k, gamma)
        assert bits(got) == bits(want)


TOKEN_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64, np.bool_]


@pytest.mark.parametrize("dtype", TOKEN_DTYPES)
@pytest.mark.parametrize("layout", ["contiguous", "reversed", "step", "unaligned"])
def test_token_buffers(dtype, layout):
    values = np.array(TOKENS).astype(dtype)
    if layout == "reversed":
        values = values[::-1]
    elif layout == "step":
        values = np.repeat(values, 2)[::2]
    elif layout == "unaligned":
        record = np.zeros(len(values), dtype=np.dtype([("pad", "u1"), ("v", values.dtype)]))
        record["v"] = values
        values = record["v"]
    for xi in (BASE_KEY, BASE_KEY.tolist()):
        got = trellisk.detect(values, 4, 3, xi, 0.25)
        assert bits(got) == bits(trellisk.detect(values.tolist(), 4, 3, BASE_KEY.tolist(), 0.25))


def test_bool_bytes_other_than_one_read_as_true():
    raw = np.array([0, 1, 7, 255], dtype=np.uint8).view(np.bool_)
    # Token 7 pairs with the row's largest entry, token 1 with a smaller one, 255 with nothing.
    key = [[0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.9375]]
    as_bools = trellisk.detect([0, 1, 1, 1], 1, 4, key, 0.5)
    assert as_bools != trellisk.detect([0, 1, 7, 255], 1, 4, key, 0.5)
    assert bits(trellisk.detect(raw, 1, 4, key, 0.5)) == bits(as_bools)


def test_other_buffer_exporters():
    key = BASE_KEY.tolist()
    expected = trellisk.detect([1, 2, 3], 2, 2, key, 0.5)
    for tokens in (array.array("q", [1, 2, 3]), array.array("B", [1, 2, 3]), bytes([1, 2, 3]),
                   memoryview(array.array("h", [1, 2, 3]))):
        assert trellisk.detect(tokens, 2, 2, key, 0.5) == expected
    rows = [array.array("f", row) for row in key]
    with np.errstate(over="ignore"):
        narrowed = np.float32(key).tolist()
    assert trellisk.detect([1, 2, 3], 2, 2, rows, 0.5) == trellisk.detect([1, 2, 3], 2, 2, narrowed, 0.5)
    assert trellisk.detect([1, 2, 3], 2, 2, list(np.asarray(key)), 0.5) == expected


def message_of(operation):
    """The text of the exception that an interpreter operation raises."""
    try:
        operation()
    except Exception as e:
        return str(e)
    raise AssertionError("no exception")


ERRORS = [
    # (tokens, xi, exception type, message): the errors of the sequence path.
    (np.array([2**63], dtype=np.uint64), [[0.5]], OverflowError, "Python int too large to convert to C long"),
    (np.array([1.0]), [[0.5]], TypeError, "argument 'tokens': " + message_of(lambda: operator.index(np.float64(1)))),
    (np.int64(3), [[0.5]], TypeError, "argument 'tokens': 'int64' object cannot be converted to 'Sequence'"),
    ([0], np.array([0.5, 0.25]), TypeError, "argument 'xi': 'float64' object cannot be converted to 'Sequence'"),
    ([0], np.float32(0.5), TypeError, "argument 'xi': 'float32' object cannot be converted to 'Sequence'"),
    ([0], np.array(0.5), TypeError, "argument 'xi': " + message_of(lambda: iter(np.array(0.5)))),
    ([0], np.zeros((1, 1, 2)), TypeError, "argument 'xi': " + message_of(lambda: float(np.zeros(2)))),
]


@pytest.mark.parametrize("tokens, xi, exception, message", ERRORS)
def test_errors_are_those_of_the_sequence_path(tokens, xi, exception, message):
    with pytest.raises(BaseException) as info:
        trellisk.detect(tokens, 1, 1, xi, 1.0)
    assert type(info.value) is exception
    assert str(info.value) == message


def test_unbuffered_formats_take_the_sequence_path():
    # Non-native byte order and integer keys are read item by item, with the same values.
    big_endian = np.array(TOKENS, dtype=">i4")
    assert trellisk.detect(big_endian, 4, 3, BASE_KEY, 0.25) == trellisk.detect(TOKENS, 4, 3, BASE_KEY, 0.25)
    integer_key = np.zeros((2, 9), dtype=np.int64)
    assert trellisk.detect(TOKENS, 2, 3, integer_key, 0.25) == trellisk.detect(TOKENS, 2, 3, integer_key.tolist(), 0.25)
    swapped_key = BASE_KEY.astype(">f8")
    assert bits(trellisk.detect(TOKENS, 4, 3, swapped_key, 0.25)) == bits(trellisk.detect(TOKENS, 4, 3, BASE_KEY, 0.25))


try:
    import _testbuffer
    import _testcapi
except ImportError:  # an interpreter built without its test modules
    _testbuffer = _testcapi = None
needs_test_modules = pytest.mark.skipif(_testcapi is None, reason="needs _testcapi and _testbuffer")


@needs_test_modules
def test_an_exporter_that_refuses_falls_back_to_the_sequence_path():
    refusing = _testbuffer.ndarray(TOKENS, shape=[len(TOKENS)], format="q", flags=_testbuffer.ND_GETBUF_FAIL)
    with pytest.raises(BufferError):
        memoryview(refusing)
    assert bits(trellisk.detect(refusing, 4, 3, BASE_KEY, 0.25)) == bits(trellisk.detect(TOKENS, 4, 3, BASE_KEY, 0.25))


# A fresh NumPy array allocates its export record when it is first exported.
# The interpreter's allocation-failure hook fails allocation number `first`
# from there on: the first of the call when bytes tokens (exported without
# allocating) lead, the one after the outer list's iterator for a row.
OUT_OF_MEMORY = [
    ("tokens", lambda: (np.array(TOKENS), BASE_KEY.tolist()), 0),
    ("key read in place", lambda: (bytes(TOKENS), BASE_KEY.copy()), 0),
    ("buffer row", lambda: (bytes(TOKENS), [row.copy() for row in BASE_KEY]), 1),
]


@needs_test_modules
@pytest.mark.parametrize("make, first", [case[1:] for case in OUT_OF_MEMORY], ids=[case[0] for case in OUT_OF_MEMORY])
def test_an_exporter_out_of_memory_fails_the_conversion(make, first):
    # Not a refusal to fall back from: the exporter's MemoryError is raised.
    tokens, xi = make()
    with pytest.raises(MemoryError):
        _testcapi.set_nomemory(first, first + 1)
        try:
            trellisk.detect(tokens, 4, 3, xi, 0.25)
        finally:
            _testcapi.remove_mem_hooks()
    tokens, xi = make()
    assert bits(trellisk.detect(tokens, 4, 3, xi, 0.25)) == bits(trellisk.detect(TOKENS, 4, 3, BASE_KEY.tolist(), 0.25))


def test_too_few_rows_in_a_key_buffer():
    with pytest.raises(ValueError, match="xi has 6 rows"):
        trellisk.detect(TOKENS, 7, 3, BASE_KEY, 0.25)


def test_buffers_are_released():
    tokens = bytearray([1, 2, 3])
    key = array.array("d", [0.5] * 4)
    rows = [key, key]
    for call in (
        lambda: trellisk.detect(tokens, 2, 2, rows, 0.5),
        lambda: trellisk.detect(tokens, 2, 2, rows, "bad gamma"),
        lambda: trellisk.detect(tokens, 2, 9, rows, 0.5),
        lambda: trellisk.permutation_test_parallel(tokens, 2, 2, 4, 0.0, 3),
    ):
        try:
            call()
        except (TypeError, ValueError):
            pass
        tokens.append(4)
        tokens.pop()
        key.append(0.5)
        key.pop()


def c_array(ctype, values):
    """A ctypes array, one- or two-dimensional: it exports its buffer without strides."""
    if isinstance(values[0], list):
        return (ctype * len(values[0]) * len(values))(*[(ctype * len(row))(*row) for row in values])
    return (ctype * len(values))(*values)


KEY_ROWS = BASE_KEY[:4, :8].tolist()

CTYPES = [
    # (name, detect's tokens and xi)
    ("int64 tokens", lambda: (c_array(ctypes.c_int64, TOKENS), KEY_ROWS)),
    ("int32 tokens", lambda: (c_array(ctypes.c_int32, TOKENS), KEY_ROWS)),
    ("uint8 tokens", lambda: (c_array(ctypes.c_uint8, TOKENS), KEY_ROWS)),
    ("bool tokens", lambda: (c_array(ctypes.c_bool, [0, 1, 1, 0]), KEY_ROWS)),
    ("double key", lambda: (TOKENS, c_array(ctypes.c_double, KEY_ROWS))),
    ("float key", lambda: (TOKENS, c_array(ctypes.c_float, KEY_ROWS))),
    ("rows of doubles", lambda: (TOKENS, [c_array(ctypes.c_double, row) for row in KEY_ROWS])),
]


@pytest.mark.parametrize("make", [case[1] for case in CTYPES], ids=[case[0] for case in CTYPES])
def test_ctypes_arrays_read_as_c_contiguous(make):
    tokens, xi = make()
    want = trellisk.detect(list(tokens), 4, 2, [list(row) for row in xi], 0.25)
    assert bits(trellisk.detect(tokens, 4, 2, xi, 0.25)) == bits(want)


def test_ctypes_tokens_of_the_permutation_test():
    assert trellisk.permutation_test_parallel(c_array(ctypes.c_int32, TOKENS), 4, 2, 9, math.inf, 5) == 1.0
    with pytest.raises(ValueError, match="exceeds"):
        trellisk.permutation_test_parallel(c_array(ctypes.c_int32, TOKENS), 4, 11, 9, 0.0, 5)


class Gamma:
    """A gamma whose conversion first runs `action`."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 0.25


def zero_key(xi):
    xi[...] = 0.0


def shrink_key(xi):
    xi.resize((1, 1), refcheck=False)  # frees the array's memory, although an export may be held
    np.full(xi_size, 7.0)  # and reuses it


xi_size = 1024 * 1024


@pytest.mark.parametrize("change", [zero_key, shrink_key])
@pytest.mark.parametrize("as_rows", [False, True])
def test_key_changed_while_gamma_converts(change, as_rows):
    values = np.linspace(0.0, 0.99, xi_size).reshape(1024, 1024)  # 8 MB: freed memory leaves the process
    tokens = [3, 700, 5, 1023, 0]
    want = trellisk.detect(tokens, 4, 3, values.tolist(), 0.25)
    xi = values.copy()
    got = trellisk.detect(tokens, 4, 3, list(xi) if as_rows else xi, Gamma(lambda: change(xi)))
    assert bits(got) == bits(want)


def key_view():
    """A 2-D key over a bytearray, which refuses to resize while any export of it is alive."""
    storage = bytearray(np.asarray(BASE_KEY[:4, :8], dtype=np.float64).tobytes())
    return storage, memoryview(storage).cast("d", (4, 8))


def let_go(storage, view):
    view.release()  # BufferError while the call still holds the view
    storage.extend(bytes(1 << 20))  # moves the storage


@pytest.mark.parametrize("arguments, raised", [
    ((TOKENS, 4, 3, 0.25), None),
    ((TOKENS, 4, 3, "gamma"), TypeError),
    ((TOKENS, 4, 11, 0.25), ValueError),
    ((TOKENS, 5, 3, 0.25), ValueError),
])
def test_key_buffer_is_released_once_read(arguments, raised):
    tokens, n, k, gamma = arguments
    want = trellisk.detect(tokens, n, k, BASE_KEY[:4, :8].tolist(), 0.25) if raised is None else None
    storage, view = key_view()
    try:
        got = trellisk.detect(tokens, n, k, view, gamma)
    except Exception as error:
        got = type(error)
    let_go(storage, view)
    assert got == (raised or want)
    # Before gamma is converted, too.
    storage, view = key_view()
    assert bits(trellisk.detect(TOKENS, 4, 3, view, Gamma(lambda: let_go(storage, view)))) == \
        bits(trellisk.detect(TOKENS, 4, 3, BASE_KEY[:4, :8].tolist(), 0.25))


ComplexWarning = getattr(np, "exceptions", np).ComplexWarning


def test_complex_keys_convert_as_float_does():
    # Each entry of a complex array is converted by NumPy's float(), which warns and drops the
    # imaginary part; Python's complex numbers have no float() and raise TypeError.
    xi = BASE_KEY[:4, :8] + 1j
    with pytest.warns(ComplexWarning):
        got = trellisk.detect(TOKENS, 4, 3, xi, 0.25)
    assert bits(got) == bits(trellisk.detect(TOKENS, 4, 3, BASE_KEY[:4, :8], 0.25))
    with warnings.catch_warnings():
        warnings.simplefilter("error", ComplexWarning)
        with pytest.raises(ComplexWarning):
            trellisk.detect(TOKENS, 4, 3, xi, 0.25)
    # The interpreter's own words for a complex given where a float is read (math.sqrt reads it
    # the same way), which differ between versions.
    with pytest.raises(TypeError) as expected:
        math.sqrt(1j)
    with pytest.raises(TypeError) as raised:
        trellisk.detect(TOKENS, 4, 3, xi.tolist(), 0.25)
    assert str(raised.value) == f"argument 'xi': {expected.value}"
