"""Arguments that export a buffer give exactly what the same values give as lists."""

import array
import operator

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
    assert bits(trellisk.detect(raw, 4, 2, BASE_KEY, 0.5)) == bits(trellisk.detect([0, 1, 1, 1], 4, 2, BASE_KEY, 0.5))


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


def test_key_buffer_is_released_after_the_statistic():
    key = np.zeros((3, 4))
    trellisk.detect([1, 2], 3, 2, key, 0.5)
    key.resize((5, 4), refcheck=False)  # raises BufferError while an export is held
