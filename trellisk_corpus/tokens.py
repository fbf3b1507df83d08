"""Token sequences from what readers and callers hand over: JSON lists of integers, arrays, lists and tuples.

Only the form is checked here (integers, one dimension); what the key and the window refuse is for the
engine to find.
"""

from typing import Any, Optional, Tuple

import numpy as np

from .reasons import outside


def kind_of(value: Any) -> str:
    """The JSON name of a Python value's type, for messages."""
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, float):
        return "a float"
    if isinstance(value, str):
        return "a string"
    if value is None:
        return "null"
    if isinstance(value, (list, tuple)):
        return "a list"
    if isinstance(value, dict):
        return "an object"
    return f"a {type(value).__name__}"


_PLAIN_INT = {int}


def tokens_from_list(value: Any, vocab_size: int, what: str = "tokens") -> Tuple[Optional[np.ndarray], Optional[str]]:
    """A list of integers (as JSON gives it) as an int64 array, or the reason it is not one."""
    if not isinstance(value, (list, tuple)):
        return None, f"{what} is {kind_of(value)}, not a list of integers"
    if not set(map(type, value)) <= _PLAIN_INT:  # one pass in C for the usual list of plain ints
        for position, token in enumerate(value):
            if isinstance(token, bool) or not isinstance(token, (int, np.integer)):
                return None, f"token {position} is {kind_of(token)}, not an integer"
    try:
        return np.array(value, dtype=np.int64), None
    except OverflowError:
        for position, token in enumerate(value):
            if not -2**63 <= token < 2**63:
                return None, outside(position, token, vocab_size)
        raise


def tokens_from_value(value: Any, vocab_size: int) -> Tuple[Optional[np.ndarray], Optional[str]]:
    """An API user's sequence: a list or tuple of integers, or anything NumPy makes a 1-D integer array."""
    if isinstance(value, (list, tuple)):
        return tokens_from_list(value, vocab_size)
    try:
        array = np.asarray(value)
    except Exception as error:  # whatever the object's own conversion raises
        return None, f"tokens are not an array ({type(error).__name__}: {error})"
    if array.ndim != 1 or array.dtype.kind not in "iu":
        return None, f"tokens are a {array.ndim}-D array of {array.dtype}, not a 1-D integer array"
    return array, None
