"""The native engine, and a shard through it (trellisk_corpus.engine): the records, seeded p-values, the lock and
Ctrl-C."""

import json
import math
import os
import sys
import textwrap
import threading
import time
import warnings

import numpy as np
import pytest

import trellisk
from corpus_support import SANITIZED, interrupted
from trellisk_corpus import _engine, engine
from trellisk_corpus.reasons import EMPTY, outside, shorter_than_window
from trellisk_corpus.records import failed, scored
from trellisk_corpus.settings import Settings

VOCAB = 300


def corpus(count=30, seed=3, low=4, high=40):
    rng = np.random.default_rng(seed)
    return [(None, rng.integers(0, VOCAB, int(rng.integers(low, high))), None) for _ in range(count)]


def settings_for(key, **options):
    return Settings.create(key.shape, **{"n_runs": 49, **options})


def plain_records(settings, key, start, shard):
    """What each row becomes, from a plain loop over the module's detect: every column but the p-value and the
    trials, which are random (None and 0 here)."""
    records = []
    for index, (id_, tokens, error) in enumerate(shard, start):
        if error is not None:
            records.append(failed(index, id_, error))
            continue
        length = len(tokens)
        k = length if settings.window is None else settings.window
        beyond = np.flatnonzero((tokens < 0) | (tokens >= settings.vocab_size))
        if length == 0:
            records.append(failed(index, id_, EMPTY))
        elif beyond.size:
            records.append(failed(index, id_, outside(int(beyond[0]), int(tokens[beyond[0]]), settings.vocab_size)))
        elif k > length:
            records.append(failed(index, id_, shorter_than_window(length, k)))
        else:
            statistic = trellisk.detect(tokens, settings.n, k, key, settings.gamma)
            records.append(scored(index, id_, length, k, settings, {"statistic": statistic, "p_value": None,
                                                                    "trials": 0}))
    return records


@pytest.fixture
def key():
    return np.random.default_rng(5).random((16, VOCAB), dtype=np.float32)


# Every kind of row a reader delivers: errors of its own, and rows that the scoring turns down.
AWKWARD = [
    ("a", np.array([], dtype=np.int64), None),
    ("b", np.array([4, 300, 2, -1]), None),
    ("c", None, "the line is not valid JSON: Expecting value at column 1"),
    ("d", np.array([3, -5, 1], dtype=np.int8), None),
    ("e", np.array([7, 2**64 - 1], dtype=np.uint64), None),
    ("f", np.array([1, 2], dtype=np.uint16), None),  # shorter than the window of 3 below
    ("g", np.array([5, 6, 7, 8, 9], dtype=">i4"), None),  # not in native byte order
    ("h", np.array([10, 11, 12, 13], dtype=np.int32), None),
]


@pytest.mark.parametrize("options", [
    {"n_runs": 0},
    {"n_runs": 0, "window": 3, "gamma": 0.75, "rows": 9},
    {"n_runs": 49},
    {"n_runs": 49, "window": 3, "stop_after": 3},
])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16])
def test_records_are_those_of_a_plain_loop(key, options, dtype):
    key = key.astype(dtype)
    settings = settings_for(key, seed=11, **options)
    shard = corpus()[:10] + AWKWARD + corpus(seed=4)[:10]
    expected = plain_records(settings, key, 200, shard)
    got = engine.score_shard(settings, key, 200, shard)
    assert [r["index"] for r in got] == list(range(200, 200 + len(shard)))
    for want, have in zip(expected, got):
        if settings.n_runs:  # p-values are random; their form is not
            p, trials = have.pop("p_value"), have.pop("trials")
            want.pop("p_value"), want.pop("trials")
            if have["error"] is None:
                n_runs = settings.n_runs
                if settings.stop_after is None or trials == n_runs:
                    count = round(p * (n_runs + 1)) - 1
                    assert p == (count + 1) / (n_runs + 1) and 0 <= count <= n_runs
                else:
                    assert p == settings.stop_after / trials
        assert have == want
        if have["error"] is None:
            assert have["statistic"].hex() == want["statistic"].hex()
    assert got[len(corpus()[:10]) + 1]["error"] == "token 1 is 300, outside the key's vocabulary 0 .. 299"


def test_seeded_p_values_do_not_depend_on_shards_or_threads(key):
    shard = corpus(count=24, low=10, high=30)
    for options in ({"n_runs": 99}, {"n_runs": 99, "stop_after": 4}):
        settings = settings_for(key, seed=2024, **options)
        whole = engine.score_shard(settings, key, 1000, shard)
        for size in (1, 5, 24):
            for threads in (1, 2, None):
                split = []
                for first in range(0, len(shard), size):
                    split += engine.score_shard(settings, key, 1000 + first, shard[first:first + size],
                                                threads=threads)
                assert split == whole
        other = engine.score_shard(settings_for(key, seed=2025, **options), key, 1000, shard)
        assert [r["p_value"] for r in other] != [r["p_value"] for r in whole]


def test_the_engine_holds_its_buffers_until_their_rows_are_taken(key):
    tokens = np.arange(40, dtype=np.int64) % VOCAB
    offsets = np.array([0, 10, 25, 40], dtype=np.int64)
    before = sys.getrefcount(tokens), sys.getrefcount(offsets)
    scoring = _engine.Engine(key, 16, n_runs=9, seed=1)
    scoring.add(tokens, offsets, 0)
    assert (sys.getrefcount(tokens), sys.getrefcount(offsets)) > before
    scoring.add(np.arange(5, dtype=np.int64), np.array([0, 5]), 3)  # temporaries: held all the same
    assert scoring.pending == 4
    found = []
    while scoring.pending:
        found += scoring.step(1.0)
    assert (sys.getrefcount(tokens), sys.getrefcount(offsets)) == before
    assert [row[0] for row in found] == [0, 1, 2, 3]
    bounds = [(0, 10), (10, 25), (25, 40)]
    for (begin, end), row in zip(bounds, found):
        assert row[1] == trellisk.detect(tokens[begin:end], 16, end - begin, key, 0.0)
    assert found[3][1] == trellisk.detect(np.arange(5), 16, 5, key, 0.0)


def test_arrow_buffers_and_a_memory_mapped_key_are_read_in_place(key, tmp_path):
    pa = pytest.importorskip("pyarrow")
    path = str(tmp_path / "key.npy")
    np.save(path, key)
    mapped = np.load(path, mmap_mode="r")
    texts = [t for _, t, _ in corpus(count=9)]
    lists = pa.array([t.tolist() for t in texts], type=pa.list_(pa.int32()))[2:7]  # a slice: offsets from 2
    values = lists.values.to_numpy(zero_copy_only=True)
    offsets = lists.offsets.to_numpy(zero_copy_only=True)
    assert offsets[0] > 0 and np.shares_memory(values, np.frombuffer(lists.buffers()[3], dtype=np.int32))
    scoring = _engine.Engine(mapped, 16, n_runs=19, seed=2)
    scoring.add(values, offsets, 2)
    found = []
    while scoring.pending:
        found += scoring.step(1.0)
    assert [row[0] for row in found] == [2, 3, 4, 5, 6]
    for row, tokens in zip(found, texts[2:7]):
        assert row[1] == trellisk.detect(tokens, 16, len(tokens), key, 0.0)


@pytest.mark.parametrize("gamma", [0.0, 0.5, float("nan")])
def test_with_locate_each_row_carries_the_cell_of_its_statistic(gamma):
    import reference

    rng = np.random.default_rng(8)
    key = rng.random((5, 9), dtype=np.float32)
    texts = [rng.integers(0, 9, int(rng.integers(3, 12))) for _ in range(12)] + [np.full(6, 4)]
    offsets = np.cumsum([0] + [len(t) for t in texts])
    scoring = _engine.Engine(key, 5, window=3, gamma=gamma, n_runs=9 if gamma == 0 else 0, seed=1, locate=True)
    scoring.add(np.concatenate(texts), offsets, 0)
    found = []
    while scoring.pending:
        found += scoring.step(1.0)
    xi = key.astype(float).tolist()
    for (index, statistic, _, _, problem, start, shift), tokens in zip(found, texts):
        want, cell = reference.located_statistic(tokens.tolist(), 5, 3, xi, gamma)
        assert problem is None
        assert statistic == want or (math.isnan(statistic) and math.isnan(want))
        assert (start, shift) == (cell or (None, None)), index
    assert found[-1][5] == 0 or math.isnan(gamma)  # every window alike: the first
    plain = _engine.Engine(key, 5, window=3)
    plain.add(texts[0], np.array([0, len(texts[0])]), 0)
    assert plain.step(1.0)[0][5:] == (None, None)


@pytest.mark.parametrize("stop_after", [None, 3])
def test_trials_run_count_every_trial_and_the_dropped_ones(key, stop_after):
    tokens = np.random.default_rng(6).integers(0, VOCAB, 20 * 30)
    scoring = _engine.Engine(key, 16, n_runs=99, stop_after=stop_after, seed=4)
    scoring.add(tokens, np.arange(0, len(tokens) + 1, 30), 0)
    found = []
    while scoring.pending:
        found += scoring.step(1.0)
    counted = sum(row[3] for row in found)
    if stop_after is None:
        assert scoring.trials_run == counted == 20 * 99
    else:
        assert counted <= scoring.trials_run < 20 * 99


@pytest.mark.parametrize("call, error, text", [
    (lambda k: _engine.Engine(k.tolist(), 16), TypeError,
     "argument 'key': a 2-D float16, float32 or float64 array in native byte order, not list"),
    (lambda k: _engine.Engine(k[0], 16), TypeError,
     "argument 'key': a 2-D float16, float32 or float64 array in native byte order, not numpy.ndarray"),
    (lambda k: _engine.Engine(k, 17), ValueError, "n = 17 exceeds the key's 16 rows"),
    (lambda k: _engine.Engine(k, -1), OverflowError, None),
    (lambda k: _engine.Engine(k, 1.5), TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
    (lambda k: _engine.Engine(k, 16, stop_after=0, n_runs=9), ValueError, "stop_after must be at least 1"),
    (lambda k: _engine.Engine(k, 16, n_runs=2**40 + 1), ValueError,
     "n_runs = 1099511627777 exceeds 2^40, the most trials a test's streams number"),
    (lambda k: _engine.Engine(k, 16, threads=0), ValueError, "threads must be an integer from 1 to 1024"),
    (lambda k: _engine.Engine(k, 16, seed=2**64), OverflowError, None),
    (lambda k: _engine.Engine(k, 16, 3), TypeError, None),  # window is keyword-only
    (lambda k: _engine.Engine(k, 16).add(np.zeros(3), np.array([0, 3]), 0), TypeError,
     "argument 'tokens': a 1-D integer array in native byte order, not numpy.ndarray"),
    (lambda k: _engine.Engine(k, 16).add(np.zeros(3, dtype=int), [0, 3], 0), TypeError,
     "argument 'offsets': a 1-D integer array in native byte order, not list"),
    (lambda k: _engine.Engine(k, 16).add(np.zeros(3, dtype=int), np.array([0, 4]), 0), ValueError,
     "offset 1 is 4, outside the 3 tokens"),
    (lambda k: _engine.Engine(k, 16).add(np.zeros(3, dtype=int), np.array([0, 2, 1]), 0), ValueError,
     "offsets decrease: offset 2 is 1, below 2"),
    (lambda k: _engine.Engine(k, 16).add(np.zeros(3, dtype=int), np.array([0, 3]), 2**40), ValueError,
     "row indices reach 2^40, the most rows the trials' streams number"),
    (lambda k: _engine.Engine(k, 16).step(-1.0), ValueError, "seconds must lie between 0 and 3600"),
])
def test_bad_arguments(key, call, error, text):
    with pytest.raises(error) as raised:
        call(key)
    if text is not None:
        assert str(raised.value) == text


def test_a_python_thread_runs_while_a_step_works(key):
    """The engine works without the interpreter lock: another thread's ticks fall inside one long step."""
    rng = np.random.default_rng(8)
    tokens = rng.integers(0, VOCAB, 200 * 40)
    offsets = np.arange(0, len(tokens) + 1, 200)
    scoring = _engine.Engine(key, 16, n_runs=100_000, seed=3, threads=2)
    scoring.add(tokens, offsets, 0)
    ticks, done = [], threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.05)
        began = time.monotonic()
        scoring.step(1.0)
        ended = time.monotonic()
    finally:
        done.set()
        ticker.join()
    assert ended - began >= 0.25  # the step did work for a while
    during = [t for t in ticks if began < t < ended]
    assert len(during) >= 20, f"{len(during)} ticks in a step of {ended - began:.2f} s"


def test_two_threads_with_engines_of_their_own(key):
    shards = [corpus(count=12, seed=seed, low=20, high=40) for seed in (1, 2)]
    settings = settings_for(key, n_runs=199, stop_after=5, seed=9)
    expected = [engine.score_shard(settings, key, 0, shard) for shard in shards]
    results = [None, None]

    def score(i):
        results[i] = engine.score_shard(settings, key, 0, shards[i])

    workers = [threading.Thread(target=score, args=(i,)) for i in (0, 1)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert results == expected


def test_an_engine_at_work_in_one_thread_refuses_another(key):
    tokens = np.random.default_rng(2).integers(0, VOCAB, 200 * 20)
    scoring = _engine.Engine(key, 16, n_runs=100_000, seed=3, threads=1)
    scoring.add(tokens, np.arange(0, len(tokens) + 1, 200), 0)
    worker = threading.Thread(target=scoring.step, args=(1.0,))
    worker.start()
    refused = None
    nothing = np.zeros(0, dtype=np.int64), np.zeros(1, dtype=np.int64)  # no rows: adds no work
    while worker.is_alive() and refused is None:
        try:
            scoring.add(*nothing, 0)
        except RuntimeError as error:
            refused = str(error)
    worker.join()
    assert refused == "the engine is working in another thread"


def test_a_forked_child_makes_an_engine_of_its_own(key):
    """The parent's engine is refused in a child (its pool's threads are not there), a new one works."""
    scoring = _engine.Engine(key, 16, n_runs=9, seed=1)
    scoring.add(np.arange(30, dtype=np.int64), np.array([0, 30]), 0)
    scoring.step(0.0)  # the engine module's pool exists, its threads running
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # Python 3.12: fork of a threaded process
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            try:
                scoring.step(0.1)
            except RuntimeError as error:
                if str(error) == "the engine was made before this process was forked: make a new one here":
                    fresh = _engine.Engine(key, 16, n_runs=9, seed=1)
                    fresh.add(np.arange(30, dtype=np.int64), np.array([0, 30]), 0)
                    found = []
                    while fresh.pending:
                        found += fresh.step(0.1)
                    code = 0 if found[0][1] == trellisk.detect(np.arange(30), 16, 30, key, 0.0) else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    while scoring.pending:  # and the parent's goes on
        scoring.step(0.1)


CTRL_C = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    import trellisk
    from trellisk_corpus import _engine
    rng = np.random.default_rng(4)
    key = rng.random((16, 300), dtype=np.float32)
    tokens = rng.integers(0, 300, 200 * 200)
    scoring = _engine.Engine(key, 16, n_runs=100_000, seed=1)
    scoring.add(tokens, np.arange(0, len(tokens) + 1, 200), 0)
    scoring.step(0.05)
    print("working", flush=True)
    try:
        while True:
            scoring.step(0.1)
    except KeyboardInterrupt:
        caught = time.monotonic()
    left = scoring.pending
    scoring.step(0.05)  # the engine goes on where it was
    again = _engine.Engine(key, 16, n_runs=19, stop_after=2, seed=1)
    again.add(tokens[:50], np.array([0, 20, 50]), 0)
    found = []
    while again.pending:
        found += again.step(0.1)
    same = [row[1] == trellisk.detect(tokens[a:b], 16, b - a, key, 0.0) for row, (a, b) in zip(found, [(0, 20), (20, 50)])]
    print(json.dumps([caught, left, same]), flush=True)
""")


def test_ctrl_c_stops_a_step_at_once_and_the_engine_goes_on():
    sent, out, err, status = interrupted(CTRL_C)
    assert status == 0, err
    caught, left, same = json.loads(out)
    assert left > 0  # the work was not done yet
    assert same == [True, True]
    assert caught - sent < (1.5 if SANITIZED else 0.5)
