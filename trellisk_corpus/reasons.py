"""Why a row is not scored: the texts of its error column, and the engine's problems turned into them.

The readers find what a row's format gets wrong (tokens.py and inputs.py); the engine finds what the key
and the window refuse, and says so as a problem tuple, which problem_text words here.
"""

from typing import Any, Optional, Tuple

EMPTY = "the sequence is empty"
TOO_LARGE = ("the sequence's trials would read more key entries than the 2^50 words of a trial's stream: use "
             "fewer key rows")
# The end of every message about a token id beyond the key, by which a run counts such rows.
_BEYOND = ", outside the key's vocabulary 0 .. "


def outside(position: int, value: Any, vocab_size: int) -> str:
    shown = f"{value}" if -2**63 <= value < 2**64 else "beyond 64 bits"
    return f"token {position} is {shown}{_BEYOND}{vocab_size - 1}"


def beyond_the_key(error: Optional[str]) -> bool:
    """Whether a row failed for a token id outside the key's vocabulary."""
    return error is not None and _BEYOND in error


def shorter_than_window(length: int, k: int) -> str:
    return f"the sequence has {length} token{'s' if length != 1 else ''}, fewer than the window k = {k}"


def problem_text(problem: Tuple[Any, ...], vocab_size: int) -> str:
    """The engine's problem with a row, ("empty",), ("outside", position, value), ("window", length, k) or
    ("too_large",), as the row's error."""
    kind = problem[0]
    if kind == "empty":
        return EMPTY
    if kind == "outside":
        return outside(problem[1], problem[2], vocab_size)
    if kind == "window":
        return shorter_than_window(problem[1], problem[2])
    if kind == "too_large":
        return TOO_LARGE
    raise ValueError(f"the engine gave a problem this package does not know: {problem!r}")
