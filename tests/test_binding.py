"""Argument binding: CPython's own messages, in CPython's order of checks."""

import ctypes
import random
import re
import itertools

import pytest

import trellisk

ARGS = ([0, 1], 2, 2, [[0.9, 0.0], [0.0, 0.9]], 1.0)
NAMES = ("tokens", "n", "k", "xi", "gamma")
PERM_ARGS = ([0, 1], 2, 2, 3, -1e30, 3)
PERM_NAMES = ("tokens", "n", "k", "vocab_size", "test_result", "n_runs")

D = "detect()"
P = "permutation_test_parallel()"

BINDING_ERRORS = [
    # (function, positional values, keywords, message)
    (trellisk.detect, (), {}, f"{D} missing 5 required positional arguments: 'tokens', 'n', 'k', 'xi', and 'gamma'"),
    (trellisk.detect, ARGS[:3], {}, f"{D} missing 2 required positional arguments: 'xi' and 'gamma'"),
    (trellisk.detect, ARGS[:4], {}, f"{D} missing 1 required positional argument: 'gamma'"),
    (trellisk.detect, ARGS[:1], {"k": 2, "gamma": 1.0}, f"{D} missing 2 required positional arguments: 'n' and 'xi'"),
    (trellisk.detect, ARGS + (1,), {"nope": 1}, f"{D} takes 5 positional arguments but 6 were given"),
    (trellisk.detect, ARGS + (1, 2), {}, f"{D} takes 5 positional arguments but 7 were given"),
    (trellisk.detect, ARGS, {"gamma": 1.0}, f"{D} got multiple values for argument 'gamma'"),
    (trellisk.detect, ARGS, {"vocab_size": 1}, f"{D} got an unexpected keyword argument 'vocab_size'"),
    (trellisk.detect, ARGS, {"Tokens": 1}, f"{D} got an unexpected keyword argument 'Tokens'"),
    (trellisk.detect, (), {"nope": 1}, f"{D} got an unexpected keyword argument 'nope'"),
    (trellisk.detect, (), {"\udc80": 1}, f"{D} got an unexpected keyword argument '\ufffd\ufffd\ufffd'"),
    (trellisk.detect, (), {"gammа": 1}, f"{D} got an unexpected keyword argument 'gammа'"),  # Cyrillic a
    # The first offending keyword in the caller's order decides.
    (trellisk.detect, ARGS[:1], {"bad": 1, "tokens": 1}, f"{D} got an unexpected keyword argument 'bad'"),
    (trellisk.detect, ARGS[:1], {"tokens": 1, "bad": 1}, f"{D} got multiple values for argument 'tokens'"),
    (trellisk.permutation_test_parallel, PERM_ARGS[:1], {},
     f"{P} missing 5 required positional arguments: 'n', 'k', 'vocab_size', 'test_result', and 'n_runs'"),
    (trellisk.permutation_test_parallel, PERM_ARGS + (0,), {}, f"{P} takes 6 positional arguments but 7 were given"),
    (trellisk.permutation_test_parallel, PERM_ARGS, {"n": 1}, f"{P} got multiple values for argument 'n'"),
    (trellisk.permutation_test_parallel, PERM_ARGS, {"gamma": 1}, f"{P} got an unexpected keyword argument 'gamma'"),
    (trellisk.permutation_test_parallel, PERM_ARGS[:5], {}, f"{P} missing 1 required positional argument: 'n_runs'"),
]


@pytest.mark.parametrize("function, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(function, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_binding_errors_come_before_conversion():
    # A bad value is never looked at when the call does not bind.
    with pytest.raises(TypeError, match="missing 1 required"):
        trellisk.detect(object(), -1, 2, 3)


@pytest.mark.parametrize(
    "function, args, names",
    [(trellisk.detect, ARGS, NAMES), (trellisk.permutation_test_parallel, PERM_ARGS, PERM_NAMES)],
)
def test_keywords_in_any_order_give_the_positional_result(function, args, names):
    expected = function(*args)
    for order in itertools.permutations(range(len(names))):
        assert function(**{names[i]: args[i] for i in order}) == expected
    for split in range(len(names) + 1):
        assert function(*args[:split], **dict(zip(names[split:], args[split:]))) == expected


# A native caller can pass keyword names that Python code cannot: call the
# function's C entry point directly with a kwnames tuple of our own.
class _MethodDef(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("meth", ctypes.c_void_p), ("flags", ctypes.c_int), ("doc", ctypes.c_char_p)]


_FASTCALL = ctypes.PYFUNCTYPE(
    ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_ssize_t, ctypes.py_object
)


def native_call(function, values, kwnames):
    # PyCFunctionObject: PyObject_HEAD, then the PyMethodDef pointer.
    definition = ctypes.cast(ctypes.c_void_p.from_address(id(function) + 16).value, ctypes.POINTER(_MethodDef))
    assert definition.contents.name == function.__name__.encode()
    entry = _FASTCALL(definition.contents.meth)
    array = (ctypes.py_object * len(values))(*values)
    return entry(function.__self__, array, len(values) - len(kwnames), kwnames)


@pytest.mark.parametrize(
    "kwnames, message",
    [
        ((1,), "'int' object cannot be converted to 'PyString'"),
        (("gamma", b"xi"), "'bytes' object cannot be converted to 'PyString'"),
        (("gamma", "gamma"), "detect() got multiple values for argument 'gamma'"),
    ],
)
def test_native_keyword_names(kwnames, message):
    values = list(ARGS[: 5 - len(kwnames)]) + [1.0] * len(kwnames)
    with pytest.raises(TypeError) as info:
        native_call(trellisk.detect, values, kwnames)
    assert str(info.value) == message


def test_native_call_binds_like_a_python_call():
    assert native_call(trellisk.detect, list(ARGS), ()) == trellisk.detect(*ARGS)
    values = [ARGS[1], ARGS[0], ARGS[4], ARGS[3], ARGS[2]]
    assert native_call(trellisk.detect, values, ("n", "tokens", "gamma", "xi", "k")) == trellisk.detect(*ARGS)


def test_keyword_name_of_str_subclass_is_matched_by_its_bytes():
    class Name(str):
        pass

    assert native_call(trellisk.detect, list(ARGS[:4]) + [1.0], (Name("gamma"),)) == trellisk.detect(*ARGS)


# Python functions with the same parameter lists: CPython's own binding of them
# is the standard that the module's messages follow word for word.
def detect(tokens, n, k, xi, gamma):
    return None


def permutation_test_parallel(tokens, n, k, vocab_size, test_result, n_runs):
    return None


def binding_error(function, args, kwargs):
    try:
        function(*args, **kwargs)
    except TypeError as e:
        # Python 3.13 suggests a near name for an unexpected keyword; the module does not.
        return re.sub(r"\. Did you mean '.*'\?$", "", str(e))
    return None


@pytest.mark.parametrize(
    "native, python, args, names",
    [
        (trellisk.detect, detect, ARGS, NAMES),
        (trellisk.permutation_test_parallel, permutation_test_parallel, PERM_ARGS, PERM_NAMES),
    ],
)
def test_messages_match_cpythons_binding(native, python, args, names):
    rng = random.Random(3)
    pool = list(names) + ["x", "N", "vocab_size", "gamma"]
    for _ in range(600):
        nargs = rng.randrange(len(names) + 3)
        positional = [args[i % len(args)] for i in range(nargs)]
        keywords = rng.sample(pool, rng.randrange(4))
        kwargs = {name: args[names.index(name)] if name in names else 1 for name in keywords}
        if nargs > len(names) and kwargs:
            continue  # CPython looks at the keywords before it counts surplus positional values
        expected = binding_error(python, positional, kwargs)
        if expected is None:
            assert native(*positional, **kwargs) is not None
        else:
            assert binding_error(native, positional, kwargs) == expected
