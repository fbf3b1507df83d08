"""The Python API: score(...) does for sequences in memory what `trellisk score` does for files."""

import os
from typing import Any, Dict, Iterable, Iterator, List, Optional

import numpy as np

from .errors import UsageError
from .inputs import Sequences
from .keys import check_key, file_digest, load_key
from .progress import Progress
from .rows import KeyFile, Record, Settings, make_settings
from .runners import run_here, run_on_cluster


def score(sequences: Iterable[Any], key: Any, *, n_runs: int = 999, window: Optional[int] = None,
          rows: Optional[int] = None, gamma: float = 0.0, stop_after: Optional[int] = None, client: Any = None,
          progress: bool = False, shard_size: int = 1000, send_key: bool = False) -> Iterator[Record]:
    """Scores every sequence against the key; returns an iterator of one record a sequence, in order.

    sequences: an iterable of token sequences: 1-D integer NumPy arrays, or lists or tuples of ints.
    key: the path of a 2-D float .npy (opened memory-mapped) or a 2-D float array (read in place).
    n_runs, window, rows, gamma, stop_after: as the command's --n-runs, --window, --rows, --gamma and
        --stop-after: the statistic is detect(tokens, n, k, key, gamma) with n = rows (default: all the
        key's rows) and k = window (default: len(tokens)); unless n_runs is 0, the p-value comes from
        permutation_test_parallel(tokens, n, k, key columns, statistic, n_runs), or from the sequential
        test that stops at the stop_after-th hit.
    client: a dask.distributed Client to score on its workers, shard_size sequences a task. The workers
        open the key from its path, which they must be able to read; a key given as an array is only
        sent to them with send_key=True (over the cluster's connections, unencrypted without TLS).
    progress: draw a progress bar on standard error.

    Each record is a dict with the keys index, length, k, n, statistic, p_value, n_runs, trials and
    error (as the command's output columns; no id). A sequence that cannot be scored (an empty one, a
    token outside the key's vocabulary, a window longer than the sequence) gives a record with its
    reason in `error` and None for every number; the others have error "". The options are checked
    at once: UsageError (a ValueError) for a bad one, before any sequence is read.
    """
    if isinstance(key, (str, os.PathLike)):
        path = os.fspath(key)
        key = load_key(path)
        key_source: Any = key if client is None or send_key else KeyFile(os.path.abspath(path), file_digest(path))
    else:
        key = np.asarray(key)
        check_key(key)
        if client is not None and not send_key:
            raise UsageError("the workers cannot open a key given as an array: pass its path, or "
                             "send_key=True to send it to them over the cluster's connections")
        key_source = key
    if isinstance(shard_size, bool) or not isinstance(shard_size, int) or shard_size < 1:
        raise UsageError(f"shard_size must be an integer of at least 1, not {shard_size!r}")
    settings = make_settings(key, n_runs=n_runs, window=window, rows=rows, gamma=gamma, stop_after=stop_after)
    source = Sequences(sequences, settings.vocab_size)
    return _records(source, settings, key_source, client, progress, shard_size, send_key)


def _records(source: Sequences, settings: Settings, key_source: Any, client: Any, progress: bool, shard_size: int,
             send_key: bool) -> Iterator[Record]:
    bar = Progress(source.rows, progress)
    shards = source.shards(shard_size)
    if client is None:
        outcomes = run_here(settings, key_source, shards)
    else:
        if send_key:
            key_source = client.scatter(np.array(key_source), broadcast=True)
        outcomes = run_on_cluster(client, settings, key_source, shards)
    waiting: Dict[int, List[Record]] = {}
    next_shard = 0
    try:
        for number, records, _ in outcomes:
            waiting[number] = records
            bar.advance(len(records))
            while next_shard in waiting:  # cluster shards finish in any order; records come in order
                for record in waiting.pop(next_shard):
                    del record["id"]
                    yield record
                next_shard += 1
    finally:
        bar.close()
