"""The module object, its functions, and the limits of the statistic."""

import pytest

import trellisk


def test_module_surface():
    assert trellisk.__doc__ == ""
    assert trellisk.__all__ == ["detect", "permutation_test_parallel"]
    names = list(vars(trellisk))
    assert names[:5] == ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]
    assert names.index("__all__") + 1 == names.index("detect") == names.index("permutation_test_parallel") - 1
    for name in trellisk.__all__:
        function = getattr(trellisk, name)
        assert function.__name__ == name
        assert function.__module__ == "trellisk"
        assert function.__self__ is trellisk
        assert function.__text_signature__ is None
        doc = function.__doc__
        assert doc and "\n" not in doc and not doc.endswith(".") and not doc.startswith(name + "(")


LIMITS = [
    # (call, message)
    (lambda: trellisk.detect([1, 2], 1, 4, [[0.5]], 1.0), "k = 4 exceeds len(tokens) + 1 = 3"),
    (lambda: trellisk.detect([], 0, 2, [], 1.0), "k = 2 exceeds len(tokens) + 1 = 1"),
    (lambda: trellisk.detect([1, 2], 3, 2, [[0.5], [0.5]], 1.0), "xi has 2 rows, fewer than n = 3"),
    (lambda: trellisk.detect([1], 2**64 - 1, 1, [], 1.0), "xi has 0 rows, fewer than n = 18446744073709551615"),
    (lambda: trellisk.detect([1], 2, 1, [[0.5]], 1.0), "xi has 1 row, fewer than n = 2"),
    (lambda: trellisk.permutation_test_parallel([1, 2], 1, 4, 5, 0.0, 3), "k = 4 exceeds len(tokens) + 1 = 3"),
]


@pytest.mark.parametrize("call, message", LIMITS)
def test_limits_raise_value_error(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_rows_are_not_needed_when_none_is_read():
    # No window (k = len + 1), empty windows (k = 0) or no shift (n = 0).
    assert trellisk.detect([1, 2], 5, 3, [], 1.0) == float("inf")
    assert trellisk.detect([1, 2], 5, 0, [], 1.0) == 0.0
    assert trellisk.detect([1, 2], 0, 2, [], 1.0) == float("inf")
