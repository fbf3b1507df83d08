"""Where shards are scored: in this process one after another, or on the workers of a Dask cluster.

Both yield (shard number, records, failure): failure is None for a scored shard; for a shard that
kept failing on the cluster it is the reason, and the records are error rows for every row of it.
"""

import logging
import os
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple

from .errors import UsageError
from .inputs import Shard
from .rows import OnRow, Record, failed, score_shard
from .settings import Settings

DASK_NEEDS = "Dask, which is not installed (pip install dask distributed, or the extra trellisk[dask])"
Outcome = Tuple[int, List[Record], Optional[str]]


def run_here(settings: Settings, key: Any, shards: Iterable[Shard], on_row: OnRow = None) -> Iterator[Outcome]:
    for number, start, rows in shards:
        yield number, score_shard(settings, key, start, rows, on_row), None


def _distributed() -> Any:
    try:
        import distributed
    except ImportError:
        raise UsageError(f"a Dask cluster needs {DASK_NEEDS}") from None
    return distributed


def processors() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


def auto_workers() -> int:
    """--workers auto: one worker process for every 4 processors, rounded, at least one.

    Each worker's module pool takes its share of the processors. A few processes beat one where the
    pool's cost per call shows (short texts, few trials), while every process costs its own interpreter,
    Dask and NumPy (about 150 MB); four threads a pool keeps both small.
    """
    return max(1, (processors() + 2) // 4)


def dashboard(client: Any) -> str:
    """Where the Dask dashboard of a client's cluster is, or why there is none."""
    try:
        import bokeh  # noqa: F401  (the dashboard is served only with bokeh installed)
    except ImportError:
        return "the Dask dashboard needs bokeh, which is not installed (pip install bokeh)"
    link = getattr(client, "dashboard_link", None)
    return f"the Dask dashboard is at {link}" if link else "the Dask cluster serves no dashboard"


def worker_environ() -> Dict[str, Any]:
    """Dask's environment for new worker processes, less its MALLOC_TRIM_THRESHOLD_.

    Setting that variable at all turns off glibc's adaptive mmap threshold, so that every large block
    a trial allocates is mapped and unmapped afresh: measured, a third of the speed of trials.
    """
    import dask

    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", default={}) or {})
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    return environ


def start_local_cluster(workers: int) -> Tuple[Any, Any]:
    """A LocalCluster of `workers` processes of one thread; their module pools share the processors.

    Dask's nanny gives each worker the nanny's own environment, so the pool size is passed on
    explicitly; otherwise every worker's pool would take every processor. The scheduler's web server
    takes a free port, so that clusters side by side do not collide. Dask's own log stays quiet: a
    worker lost at shutdown is no news, and a shard that fails is reported by the run itself.
    """
    distributed = _distributed()
    import dask

    threads = max(1, processors() // workers)
    with dask.config.set({"distributed.nanny.pre-spawn-environ": worker_environ()}):
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                           dashboard_address=":0", silence_logs=logging.CRITICAL,
                                           env={"TRELLISK_NUM_THREADS": str(threads)})
    return cluster, distributed.Client(cluster)


def connect(address: str) -> Any:
    distributed = _distributed()
    try:
        return distributed.Client(address, timeout="20s")
    except (OSError, TimeoutError, ValueError) as error:
        raise UsageError(f"cannot reach the Dask scheduler at {address}: {error}") from None


def run_on_cluster(client: Any, settings: Settings, key_source: Any, shards: Iterable[Shard],
                   retries: int = 2) -> Iterator[Outcome]:
    """Scores shards as Dask tasks, a few per worker thread in flight, yielding them as they finish.

    A task whose worker dies is rescheduled by Dask itself; one that raises is retried `retries` times.
    """
    distributed = _distributed()
    threads = sum(client.nthreads().values()) or 1
    in_flight = 2 * threads
    waiting = distributed.as_completed()
    submitted: Dict[str, Shard] = {}

    def finished() -> Iterator[Outcome]:
        future = next(waiting)
        number, start, rows = submitted.pop(future.key)
        if future.status == "finished":
            yield number, future.result(), None
        else:
            error = future.exception()
            reason = f"{type(error).__name__}: {error}"
            yield number, [failed(start + i, row[0], f"shard {number} failed: {reason}")
                           for i, row in enumerate(rows)], reason
        future.release()

    for number, start, rows in shards:
        future = client.submit(score_shard, settings, key_source, start, rows, pure=False, retries=retries,
                               key=f"trellisk-shard-{number}-{os.urandom(6).hex()}")
        submitted[future.key] = (number, start, rows)
        waiting.add(future)
        while waiting.count() >= in_flight:
            yield from finished()
    while waiting.count():
        yield from finished()


def in_order(outcomes: Iterable[Outcome]) -> Iterator[Outcome]:
    """The outcomes of shards 0, 1, 2, ... in that order; cluster shards finish in any order."""
    waiting: Dict[int, Outcome] = {}
    next_shard = 0
    for outcome in outcomes:
        waiting[outcome[0]] = outcome
        while next_shard in waiting:
            yield waiting.pop(next_shard)
            next_shard += 1
    for number in sorted(waiting):  # after a gap in the numbers, which only skipped shards leave
        yield waiting[number]
