"""Scoring rows: the checks every sequence passes, its statistic and p-value, and the record it becomes.

A shard (a run of consecutive rows) is the unit of work: score_shard runs in the calling process or on a
Dask worker alike, so both give the same records.
"""

from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, TypedDict

import numpy as np

import trellisk

from .errors import UsageError
from .keys import file_digest, load_key
from .settings import Settings
from .trials import Trials

# The columns of a record, in output order; `id` is left out of outputs whose input has no ids.
COLUMNS = ("index", "id", "length", "k", "n", "statistic", "p_value", "n_runs", "trials", "error")


class Record(TypedDict):
    """One sequence's result. A row that could not be scored has its reason in `error` and None for
    every number; a scored row has error None."""

    index: int  # 0-based position in the input
    id: Any  # the input's id, or None
    length: Optional[int]
    k: Optional[int]
    n: Optional[int]
    statistic: Optional[float]
    p_value: Optional[float]  # None with n_runs 0
    n_runs: Optional[int]
    trials: Optional[int]  # trials run: fewer than n_runs when a sequential test stopped early
    error: Optional[str]


# One input row as the readers deliver it: (id or None, tokens or None, error or None).
Row = Tuple[Any, Optional[np.ndarray], Optional[str]]
# Told of every row as it is scored, with the row's record.
OnRow = Optional[Callable[[Record], None]]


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


# The end of every message about a token id beyond the key, by which a run counts such rows.
_BEYOND = ", outside the key's vocabulary 0 .. "


def outside(position: int, value: Any, vocab_size: int) -> str:
    shown = f"{value}" if -2**63 <= value < 2**64 else "beyond 64 bits"
    return f"token {position} is {shown}{_BEYOND}{vocab_size - 1}"


def beyond_the_key(error: Optional[str]) -> bool:
    """Whether a row failed for a token id outside the key's vocabulary."""
    return error is not None and _BEYOND in error


EMPTY = "the sequence is empty"


def shorter_than_window(length: int, k: int) -> str:
    return f"the sequence has {length} token{'s' if length != 1 else ''}, fewer than the window k = {k}"


def tokens_from_list(value: Any, vocab_size: int, what: str = "tokens") -> Tuple[Optional[np.ndarray], Optional[str]]:
    """A list of integers (as JSON gives it) as an int64 array, or the reason it is not one."""
    if not isinstance(value, (list, tuple)):
        return None, f"{what} is {kind_of(value)}, not a list of integers"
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


def failed(index: int, id_: Any, error: str) -> Record:
    return {"index": index, "id": id_, "length": None, "k": None, "n": None, "statistic": None, "p_value": None,
            "n_runs": None, "trials": None, "error": error}


def score_row(index: int, id_: Any, tokens: np.ndarray, key: np.ndarray, settings: Settings) -> Record:
    length = len(tokens)
    if length == 0:
        return failed(index, id_, EMPTY)
    if tokens.max() >= settings.vocab_size or (tokens.dtype.kind == "i" and tokens.min() < 0):
        position = int(np.flatnonzero((tokens < 0) | (tokens >= settings.vocab_size))[0])
        return failed(index, id_, outside(position, int(tokens[position]), settings.vocab_size))
    k = length if settings.window is None else settings.window
    if k > length:
        return failed(index, id_, shorter_than_window(length, k))
    statistic = trellisk.detect(tokens, settings.n, k, key, settings.gamma)
    p_value: Optional[float] = None
    trials = 0
    if settings.n_runs > 0:
        test = Trials(tokens, settings.n, k, settings.vocab_size, statistic)
        if settings.stop_after is None:
            p_value, trials = test.fixed(settings.n_runs)
        else:
            p_value, trials = test.sequential(settings.n_runs, settings.stop_after)
    return scored(index, id_, length, k, settings, statistic, p_value, trials)


def scored(index: int, id_: Any, length: int, k: int, settings: Settings, statistic: float,
           p_value: Optional[float], trials: int) -> Record:
    return {"index": index, "id": id_, "length": length, "k": k, "n": settings.n, "statistic": statistic,
            "p_value": p_value, "n_runs": settings.n_runs, "trials": trials, "error": None}


@dataclass(frozen=True)
class KeyFile:
    """Where a worker finds the key: a path it can read, and the digest that file must have."""

    path: str
    sha256: str


# Keys opened by this process, one memory map per file, so a worker opens its key once.
_opened: Dict[Tuple[str, str], np.ndarray] = {}


def open_key(source: Any) -> np.ndarray:
    """The key of a KeyFile (opened once per process, its digest checked), or a key sent as an array."""
    if not isinstance(source, KeyFile):
        return source
    key = _opened.get((source.path, source.sha256))
    if key is None:
        digest = file_digest(source.path)
        if digest != source.sha256:
            raise UsageError(f"the key at {source.path} on this worker is not the key the run was started "
                             "with (its SHA-256 differs)")
        key = _opened[source.path, source.sha256] = load_key(source.path)
    return key


def score_shard(settings: Settings, key_source: Any, start: int, rows: Sequence[Row],
                on_row: OnRow = None) -> List[Record]:
    """Scores consecutive rows, the first being row `start` of the input; every row gives one record."""
    key = open_key(key_source)
    records = []
    for offset, (id_, tokens, error) in enumerate(rows):
        if error is not None or tokens is None:
            record = failed(start + offset, id_, error or "no tokens")
        else:
            record = score_row(start + offset, id_, tokens, key, settings)
        records.append(record)
        if on_row is not None:
            on_row(record)
    return records

