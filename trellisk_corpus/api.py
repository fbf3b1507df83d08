"""The Python API: score(...) does for sequences in memory what `trellisk score` does for files."""

import os
import warnings
from typing import Any, Iterable, Iterator, Optional

import numpy as np

from .errors import KeyWarning, UsageError
from .inputs import Sequences
from .keys import KeyFile, check_key, file_digest, key_entry_problems, load_key
from .progress import Progress
from .records import Record
from .runners import in_order, run
from .settings import Settings
from .text import open_tokenizer


def score(sequences: Iterable[Any], key: Any, *, n_runs: int = 999, window: Optional[int] = None,
          rows: Optional[int] = None, gamma: float = 0.0, stop_after: Optional[int] = None,
          seed: Optional[int] = None, locate: bool = False, ids: Optional[Iterable[Any]] = None,
          client: Any = None, progress: bool = False, shard_size: Optional[int] = None, send_key: bool = False,
          tokenizer: Any = None, special_tokens: bool = False) -> Iterator[Record]:
    """Scores every sequence against the key; returns an iterator of one record a sequence, in order.

    sequences: an iterable of token sequences: 1-D integer NumPy arrays, or lists or tuples of ints.
    key: the path of a 2-D float .npy (opened memory-mapped) or a 2-D float array (read in place).
    n_runs, window, rows, gamma, stop_after, shard_size: as the command's --n-runs, --window, --rows,
        --gamma, --stop-after and --shard-size: the statistic is detect(tokens, n, k, key, gamma) with
        n = rows (default: all the key's rows) and k = window (default: len(tokens)); unless n_runs is 0,
        the p-value comes from permutation_test_parallel(tokens, n, k, key columns, statistic, n_runs),
        or from the sequential test that stops at the stop_after-th hit.
    seed: as the command's --seed, an integer in 0 .. 2^64 - 1: trial j of sequence i draws its key from a
        stream fixed by (seed, i, j), so the p-values are the same on any machine, thread count, shard size
        or cluster. None: drawn from the operating system for every call.
    locate: as the command's --locate: the records also hold start and shift, the first token of the
        window and the key row at which the alignment that gives the statistic starts (the earliest such
        window, then shift); None where no cell gives the statistic.
    tokenizer: the path of a local tokenizer.json (needs the extra trellisk[text]; nothing is ever
        downloaded): then the sequences are texts (str), made token ids by it, as the command's
        --tokenizer does. special_tokens: let it add the special tokens it puts around a text (left
        out by default), as --special-tokens.
    ids: an iterable of one id a sequence (any objects), given back in the records' `id`.
    client: a dask.distributed Client to score on its workers, shard_size sequences a task. The workers
        open the key from its path, which they must be able to read; a key given as an array is only
        sent to them with send_key=True (over the cluster's connections, unencrypted without TLS).
    progress: draw a progress bar on standard error.

    Each record is a Record (a dict with the command's output columns: index, id, length, k, n,
    statistic, p_value, n_runs, trials and error; id is None without ids). A sequence that cannot be
    scored (an empty one, a token outside the key's vocabulary, a window longer than the sequence) gives
    a record with its reason in `error` and None for every number; the others have error None. The
    options are checked at once: UsageError (a ValueError) for a bad one, before any sequence is read.
    A key with entries outside [0, 1) gives a KeyWarning.

    The work runs in a native engine without the interpreter lock, and this thread comes back to Python
    every tenth of a second or so: other threads run meanwhile, and Ctrl-C raises KeyboardInterrupt from
    the iterator within that time, after which the process goes on as before.
    """
    if isinstance(key, (str, os.PathLike)):
        path = os.fspath(key)
        key = load_key(path)
        what = f"key {path}"
        key_source: Any = key if client is None or send_key else KeyFile(os.path.abspath(path), file_digest(path))
    else:
        key = np.asarray(key)
        what = "the key"
        check_key(key)
        if client is not None and not send_key:
            raise UsageError("the workers cannot open a key given as an array: pass its path, or "
                             "send_key=True to send it to them over the cluster's connections")
        key_source = key
    source = Sequences(sequences, key.shape[1], ids)
    settings = Settings.create(key.shape, rows_total=source.rows, n_runs=n_runs, window=window, rows=rows,
                               gamma=gamma, stop_after=stop_after, seed=seed, locate=locate, shard_size=shard_size,
                               tokenizer=tokenizer, special_tokens=special_tokens)
    source.tokenizer = open_tokenizer(settings.tokenizer, settings.special_tokens, what="tokenizer")
    problem = key_entry_problems(key, what)
    if problem:
        warnings.warn(problem, KeyWarning, stacklevel=2)
    return _records(source, settings, key_source, client, progress, send_key)


def _records(source: Sequences, settings: Settings, key_source: Any, client: Any, progress: bool,
             send_key: bool) -> Iterator[Record]:
    bar = Progress(source.rows, "bar" if progress else "off")
    if client is not None and send_key:
        key_source = client.scatter(np.array(key_source), broadcast=True)
    try:
        for _, records, _ in in_order(run(settings, key_source, source.shards(settings.shard_size), client, bar)):
            yield from records
    finally:
        bar.close()
