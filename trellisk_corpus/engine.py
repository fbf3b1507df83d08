"""Scoring a shard through the native engine: every row's statistic and p-value on the engine's worker pool.

The records are those of rows.score_shard, key for key and error for error. The engine works without the
interpreter lock, in steps of STEP_SECONDS, so that this thread comes back to Python that often (Ctrl-C,
progress, a Dask worker's heartbeats). Its trials come from streams fixed by the seed, the row's index in
the input and the trial's number: with a seed, the p-values are the same whatever the shard size, the
threads or the machine.
"""

from typing import Any, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from . import _engine
from .rows import EMPTY, OnRow, Record, Row, failed, open_key, outside, scored, shorter_than_window
from .settings import Settings

# Seconds of work between two returns to Python; a step ends once its running tasks do, a few
# milliseconds later at most for sequences of a few hundred tokens.
STEP_SECONDS = 0.1


def _key_in_place(key: np.ndarray) -> np.ndarray:
    """The key as the engine reads it in place: float16, 32 or 64; a wider float is narrowed to float64 first,
    which gives the same float32 entries as detect's reading of it."""
    if key.dtype.itemsize in (2, 4, 8):
        return key
    return key.astype(np.float64)


def _batches(rows: Sequence[Row], start: int) -> Iterator[Tuple[np.ndarray, np.ndarray, int]]:
    """(tokens, offsets, index of the first row): the rows in runs of one token dtype, each as a flat array.

    A row without tokens (an error of its reader) takes its place as an empty row, whose record is replaced.
    """
    first, arrays, dtype = 0, [], None
    for offset, (_, tokens, error) in enumerate(rows):
        valid = error is None and tokens is not None
        if valid and dtype is not None and tokens.dtype != dtype and arrays:
            yield _flat(arrays, dtype), start + first
            first, arrays = offset, []
        if valid:
            dtype = tokens.dtype
        arrays.append(tokens if valid else None)
    if arrays:
        yield _flat(arrays, dtype), start + first


def _flat(arrays: List[Optional[np.ndarray]], dtype: Any) -> Tuple[np.ndarray, np.ndarray]:
    dtype = np.dtype(np.int64 if dtype is None else dtype).newbyteorder("=")
    lengths = [0 if a is None else len(a) for a in arrays]
    offsets = np.zeros(len(arrays) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    parts = [a for a in arrays if a is not None and len(a)]
    tokens = np.concatenate(parts).astype(dtype, copy=False) if parts else np.zeros(0, dtype)
    return tokens, offsets


def score_shard(settings: Settings, key_source: Any, start: int, rows: Sequence[Row], on_row: OnRow = None, *,
                seed: Optional[int] = None, threads: Optional[int] = None) -> List[Record]:
    """Scores consecutive rows, the first being row `start` of the input; every row gives one record, and
    on_row is called with each as it comes, in order.

    seed: of the trials' streams (an integer in 0 .. 2^64 - 1); None draws one from the operating system.
    threads: of the engine's pool that the work takes; None, all of them (TRELLISK_NUM_THREADS, else the
    processors).
    """
    key = _key_in_place(open_key(key_source))
    engine = _engine.Engine(key, settings.n, window=settings.window, gamma=settings.gamma,
                            n_runs=settings.n_runs, stop_after=settings.stop_after, seed=seed, threads=threads)
    for (tokens, offsets), first in _batches(rows, start):
        engine.add(tokens, offsets, first)
    records: List[Record] = []
    while engine.pending:
        for index, statistic, p_value, trials, problem, _, _ in engine.step(STEP_SECONDS):
            id_, tokens, error = rows[index - start]
            if error is not None or tokens is None:
                record = failed(index, id_, error or "no tokens")
            elif problem is None:
                length = len(tokens)
                k = length if settings.window is None else settings.window
                record = scored(index, id_, length, k, settings, statistic,
                                p_value if settings.n_runs > 0 else None, trials)
            else:
                record = failed(index, id_, _problem_text(problem, settings))
            records.append(record)
            if on_row is not None:
                on_row(record)
    return records


def _problem_text(problem: Tuple[Any, ...], settings: Settings) -> str:
    kind = problem[0]
    if kind == "empty":
        return EMPTY
    if kind == "outside":
        return outside(problem[1], problem[2], settings.vocab_size)
    if kind == "window":
        return shorter_than_window(problem[1], problem[2])
    return ("the sequence's trials would read more key entries than the 2^50 words of a trial's stream: "
            "use fewer key rows")
