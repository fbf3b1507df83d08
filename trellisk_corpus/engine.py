"""Scoring through the native engine: the one driver of the command, the Python API and the Dask workers.

score_shards scores a run of shards on one engine and keeps it fed: the next shards are added while the
current one is still at work, so that its last rows never leave threads idle. score_shard is one shard
on an engine of its own, which is what a Dask task runs. The engine works without the interpreter lock,
in steps of STEP_SECONDS, so that the calling thread comes back to Python that often (Ctrl-C, progress,
a Dask worker's heartbeats) and other threads run meanwhile. Its trials come from streams fixed by the
seed, the row's index in the input and the trial's number: with a seed, the p-values are the same whatever
the shard size, the threads, the workers or the machine.
"""

import collections
import dataclasses
from typing import Any, Deque, Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from . import _engine
from .inputs import Row
from .keys import open_key
from .reasons import problem_text
from .records import OnRow, Record, failed, scored
from .settings import Settings

# Seconds of work between two returns to Python; a step ends once its running tasks do, a few
# milliseconds later at most for sequences of a few hundred tokens.
STEP_SECONDS = 0.1
# The columns of a record that the engine computes: the items of its row tuples between the index and the
# problem, in that order; then, after the problem, the cell of the statistic, which a run that locates
# keeps. An output column that the engine produces is one more name here (and in records.COLUMNS).
ENGINE_COLUMNS = ("statistic", "p_value", "trials")
LOCATED_COLUMNS = ("start", "shift")


def key_in_place(key: np.ndarray) -> np.ndarray:
    """The key as the engine reads it in place: float16, 32 or 64; a wider float is narrowed to float64 first,
    which gives the same float32 entries as detect's reading of it."""
    if key.dtype.itemsize in (2, 4, 8):
        return key
    return key.astype(np.float64)


def make_engine(settings: Settings, key_source: Any, threads: Optional[int] = None) -> Any:
    """An engine that scores with the settings (its seed among them) against the key of `key_source`."""
    key = key_in_place(open_key(key_source))
    return _engine.Engine(key, settings.n, window=settings.window, gamma=settings.gamma, n_runs=settings.n_runs,
                          stop_after=settings.stop_after, seed=settings.seed, threads=threads,
                          locate=settings.locate)


def _batches(rows: Sequence[Row], start: int) -> Iterator[Tuple[np.ndarray, np.ndarray, int]]:
    """(tokens, offsets, index of the first row): the rows in runs of one token dtype, each as a flat array.

    A row without tokens (an error of its reader) takes its place as an empty row, whose record is replaced.
    """
    first, dtype = 0, None
    arrays: List[Optional[np.ndarray]] = []
    for offset, (_, tokens, error) in enumerate(rows):
        if error is not None or tokens is None:
            arrays.append(None)
            continue
        if dtype is not None and tokens.dtype != dtype and arrays:
            yield (*_flat(arrays, dtype), start + first)
            first, arrays = offset, []
        dtype = tokens.dtype
        arrays.append(tokens)
    if arrays:
        yield (*_flat(arrays, dtype), start + first)


def _flat(arrays: List[Optional[np.ndarray]], dtype: Any) -> Tuple[np.ndarray, np.ndarray]:
    dtype = np.dtype(np.int64 if dtype is None else dtype).newbyteorder("=")
    lengths = [0 if a is None else len(a) for a in arrays]
    offsets = np.zeros(len(arrays) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    parts = [a for a in arrays if a is not None and len(a)]
    tokens = np.concatenate(parts).astype(dtype, copy=False) if parts else np.zeros(0, dtype)
    return tokens, offsets


@dataclasses.dataclass
class _InFlight:
    """A shard added to the engine: its rows, and the records of those the engine has returned."""

    number: int
    start: int
    rows: Sequence[Row]
    records: List[Record] = dataclasses.field(default_factory=list)

    @property
    def left(self) -> int:
        return len(self.rows) - len(self.records)


def _record(row: Tuple[Any, ...], shard: _InFlight, settings: Settings) -> Record:
    """The record of one row the engine returned: (index, *ENGINE_COLUMNS, problem, *LOCATED_COLUMNS)."""
    index, problem = row[0], row[1 + len(ENGINE_COLUMNS)]
    if index != shard.start + len(shard.records):
        raise RuntimeError(f"the engine returned row {index} where row {shard.start + len(shard.records)} was due")
    id_, tokens, error = shard.rows[index - shard.start]
    if error is not None or tokens is None:
        return failed(index, id_, error or "no tokens")
    if problem is not None:
        return failed(index, id_, problem_text(problem, settings.vocab_size))
    computed = dict(zip(ENGINE_COLUMNS, row[1:]))
    if settings.locate:
        computed.update(zip(LOCATED_COLUMNS, row[2 + len(ENGINE_COLUMNS):]))
    if settings.n_runs == 0:
        computed["p_value"] = None
    length = len(tokens)
    return scored(index, id_, length, length if settings.window is None else settings.window, settings, computed)


def score_shards(settings: Settings, key_source: Any, shards: Iterable[Tuple[int, int, Sequence[Row]]],
                 on_row: OnRow = None, *,
                 threads: Optional[int] = None) -> Iterator[Tuple[int, List[Record]]]:
    """Scores the shards (number, index of the first row, rows) on one engine; yields (number, records) for
    each in the order given, as soon as its last row is scored. on_row is called with every record as it
    comes, in order.

    threads: of the engine's pool that the work takes; None, all of them (TRELLISK_NUM_THREADS, else the
    processors).
    """
    scoring = make_engine(settings, key_source, threads)
    # Rows queued beyond the shard that finishes next: twice the rows the engine keeps open at once, so that
    # its threads always have the next rows at hand, whatever the shard size.
    ahead = 2 * (8 * scoring.threads + 8)
    upcoming = iter(shards)
    flying: Deque[_InFlight] = collections.deque()
    more = True
    while True:
        while more and (len(flying) < 2 or scoring.pending - flying[0].left < ahead):
            shard = next(upcoming, None)
            if shard is None:
                more = False
                break
            number, start, rows = shard
            for tokens, offsets, first in _batches(rows, start):
                scoring.add(tokens, offsets, first)
            flying.append(_InFlight(number, start, rows))
        yield from _finished(flying)  # shards of no rows
        if not flying:
            return
        for row in scoring.step(STEP_SECONDS):
            record = _record(row, flying[0], settings)
            flying[0].records.append(record)
            if on_row is not None:
                on_row(record)
            yield from _finished(flying)


def _finished(flying: Deque[_InFlight]) -> Iterator[Tuple[int, List[Record]]]:
    while flying and flying[0].left == 0:
        done = flying.popleft()
        yield done.number, done.records


def score_shard(settings: Settings, key_source: Any, start: int, rows: Sequence[Row], on_row: OnRow = None, *,
                threads: Optional[int] = None) -> List[Record]:
    """Scores consecutive rows, the first being row `start` of the input, on an engine of their own (a Dask
    task); every row gives one record, and on_row is called with each as it comes, in order."""
    for _, records in score_shards(settings, key_source, [(0, start, rows)], on_row, threads=threads):
        return records
    return []
