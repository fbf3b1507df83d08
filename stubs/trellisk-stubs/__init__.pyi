# Type information for the trellisk extension module, shipped as a stub-only package.
import sys
from collections.abc import Sequence
from typing import Any, Protocol, SupportsFloat, SupportsIndex, Union

__all__ = ["detect", "permutation_test_parallel"]

if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Buffer
else:
    class _BufferExporter(Protocol):
        def __buffer__(self, flags: int, /) -> memoryview: ...

    # NumPy declares __buffer__ on its arrays for Python 3.12 and later only.
    class _NumPyArray(Protocol):
        def __array__(self) -> Any: ...

    _Buffer = Union[_BufferExporter, _NumPyArray]

# Anything the float protocol converts: float, int, numpy floating scalars, ...
_Float = Union[SupportsFloat, SupportsIndex]
# Token ids: a sequence of integers, or a one-dimensional integer buffer such as a NumPy array.
_Tokens = Union[Sequence[SupportsIndex], _Buffer]
# A key: rows of floats, or a two-dimensional floating-point buffer; a row may be a buffer too.
_Key = Union[Sequence[Union[Sequence[_Float], _Buffer]], _Buffer]

def detect(tokens: _Tokens, n: SupportsIndex, k: SupportsIndex, xi: _Key, gamma: _Float) -> float:
    """The smallest soft edit distance between a window of k consecutive tokens and a cyclic
    shift of the first n rows of the key xi. Pairing token t with row r costs ln(1 - r[t]),
    leaving a token or a row unpaired costs gamma. Lower means a closer alignment."""

def permutation_test_parallel(
    tokens: _Tokens,
    n: SupportsIndex,
    k: SupportsIndex,
    vocab_size: SupportsIndex,
    test_result: _Float,
    n_runs: SupportsIndex,
) -> float:
    """The p-value (count + 1) / (n_runs + 1) of an observed statistic test_result, where count
    is the number of n_runs random keys (n rows of vocab_size i.i.d. uniform [0, 1) entries,
    gap cost 0) against which the tokens score at or below test_result."""
