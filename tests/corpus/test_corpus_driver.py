"""The driver of the command and the API: seeded p-values the same everywhere, Python kept responsive while
the engine works, Ctrl-C, and the engine kept fed from shard to shard."""

import json
import signal
import textwrap
import threading
import time

import numpy as np
import pytest

from corpus_support import SANITIZED, child_env, command, interrupted, read_output, write_input
from trellisk_corpus import score
from trellisk_corpus.keys import write_key


def mixed(count, seed, vocab=1000, low=20, high=80):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, vocab, int(rng.integers(low, high))) for _ in range(count)]


@pytest.mark.skipif(SANITIZED, reason="slow under the sanitizers")
def test_seeded_p_values_are_the_same_on_any_threads_shards_and_workers(tmp_path, key_path):
    """One seed, one output: 1, 2 and all threads, shards of 1, 7 and every row, and real local clusters of 1
    and 2 workers, each worker's engine on its share of the processors."""
    pytest.importorskip("distributed", reason="Dask is not installed (pip install '.[test]')")
    key = np.load(key_path)
    sequences = mixed(36, seed=6, vocab=300, low=5, high=40)
    sequences[::9] = [key[np.arange(length) % len(key)].argmax(axis=1) for length in (10, 20, 30, 40)]  # keyed
    source = write_input(tmp_path / "in.jsonl", sequences, [f"t{i}" for i in range(40)])
    runs = {"1 thread, shards of 7": ({"TRELLISK_NUM_THREADS": "1"}, ["--shard-size", 7]),
            "2 threads, shards of 1": ({"TRELLISK_NUM_THREADS": "2"}, ["--shard-size", 1]),
            "all threads, one shard": ({}, ["--shard-size", 40]),
            "1 worker": ({}, ["--workers", 1, "--shard-size", 7]),
            "2 workers": ({}, ["--workers", 2, "--shard-size", 3])}
    outputs = {}
    for name, (env, options) in runs.items():
        out = tmp_path / f"{len(outputs)}.jsonl"
        result = command("score", source, "--key", key_path, "-o", out, "--n-runs", 199, "--stop-after", 3,
                         "--seed", 404, *options, env=child_env(**env))
        assert result.returncode == 0, result.stderr
        outputs[name] = read_output(out)
    first = outputs.pop("1 thread, shards of 7")
    assert any(r["trials"] < 199 for r in first) and any(r["trials"] == 199 for r in first)
    for name, rows in outputs.items():
        assert rows == first, name
    # Another seed, other p-values; the same statistics.
    other = list(score(sequences, key_path, n_runs=199, stop_after=3, seed=405))
    assert [r["p_value"] for r in other] != [r["p_value"] for r in first]
    assert [r["statistic"] for r in other] == [r["statistic"] for r in first]


def test_python_keeps_running_while_a_shard_is_scored(key_path):
    """A thread of the caller's ticks all through, and the calling thread itself comes back to Python (its
    signal handlers run) every 0.2 s at most: the engine works without the interpreter lock, in short steps."""
    sequences = mixed(60, seed=3, vocab=300, low=150, high=200)

    def scored(n_runs):
        ticks, alarms, done = [], [], threading.Event()

        def tick():
            while not done.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.002)

        ticker = threading.Thread(target=tick)
        previous = signal.signal(signal.SIGALRM, lambda signum, frame: alarms.append(time.monotonic()))
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        ticker.start()
        try:
            began = time.monotonic()
            records = list(score(sequences, key_path, n_runs=n_runs, shard_size=60))  # one shard
            ended = time.monotonic()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
            done.set()
            ticker.join()
        assert all(r["error"] is None for r in records)
        return ticks, alarms, began, ended

    # The shard must last long enough to tell; how much work that takes depends on the machine, so the
    # trials grow until it does.
    n_runs = 8000
    for _ in range(4):
        ticks, alarms, began, ended = scored(n_runs)
        if ended - began >= 1.0:
            break
        n_runs = int(n_runs * min(8.0, 1.5 / max(ended - began, 0.05)))
    assert ended - began >= 1.0, "the shard was scored too quickly to tell: give it more work"
    slack = 3 if SANITIZED else 1
    for times, most in ((ticks, 0.1), (alarms, 0.2)):
        during = [began] + [t for t in times if began < t < ended] + [ended]
        gap = max(b - a for a, b in zip(during, during[1:]))
        assert gap < most * slack, f"{gap:.3f} s without a {'tick' if times is ticks else 'signal handler'}"


CTRL_C = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    from trellisk_corpus import score
    with open(sys.argv[1]) as f:
        key_path, long, short = json.load(f)
    long = [np.array(t) for t in long]
    records = score(long, key_path, n_runs=1_000_000, seed=1)
    print("working", flush=True)
    try:
        for record in records:
            pass
    except KeyboardInterrupt:
        caught = time.monotonic()
    else:
        sys.exit("the run ended before it could be stopped")
    again = [[r["statistic"], r["p_value"], r["trials"]] for r in score(short, key_path, n_runs=99, seed=8)]
    print(json.dumps([caught, again]), flush=True)
""")


def test_ctrl_c_stops_a_call_at_once_and_the_process_goes_on(tmp_path, key_path):
    long = [t.tolist() for t in mixed(30, seed=2, vocab=300, low=150, high=200)]
    short = [t.tolist() for t in mixed(5, seed=4, vocab=300, low=5, high=30)]
    texts = tmp_path / "texts.json"
    texts.write_text(json.dumps([key_path, long, short]))
    sent, out, err, status = interrupted(CTRL_C, texts, after=0.5)
    assert status == 0, err
    caught, again = json.loads(out)
    assert caught - sent < (1.5 if SANITIZED else 0.5)
    assert again == [[r["statistic"], r["p_value"], r["trials"]] for r in score(short, key_path, n_runs=99, seed=8)]


def test_the_next_shard_is_added_before_the_last_row_of_the_current_one(key_path):
    """So that the end of a shard never leaves the engine's threads without work."""
    from trellisk_corpus.engine import score_shards
    from trellisk_corpus.keys import load_key
    from trellisk_corpus.settings import Settings

    key = load_key(key_path)
    settings = Settings.create(key.shape, n_runs=99)
    sequences = mixed(12, seed=1, vocab=300, low=10, high=20)
    pulled = []

    def shards():
        for number in range(4):
            pulled.append(number)
            yield number, 3 * number, [(None, tokens, None) for tokens in sequences[3 * number:3 * number + 3]]

    seen = []
    for number, records in score_shards(settings, key, shards(), threads=1):
        seen.append((number, [r["index"] for r in records], len(pulled)))
    assert [(number, indices) for number, indices, _ in seen] == [(n, [3 * n, 3 * n + 1, 3 * n + 2]) for n in range(4)]
    assert seen[0][2] >= 2, "shard 1 was not added while shard 0 was at work"


def test_many_small_shards_in_flight_keep_every_row_in_order(tmp_path):
    """Many shards at once on one engine, bad rows among them: every row comes back once, in order, with its id."""
    key_path = str(tmp_path / "key.npy")
    write_key(key_path, 8, 50, seed=1)
    sequences = mixed(500, seed=9, vocab=50, low=1, high=12)
    source = write_input(tmp_path / "in.jsonl", sequences, list(range(500)))
    out = tmp_path / "out.csv"
    result = command("score", source, "--key", key_path, "-o", out, "--n-runs", 19, "--stop-after", 2,
                     "--window", 3, "--shard-size", 13)
    rows = read_output(out)
    assert [(r["index"], r["id"]) for r in rows] == [(i, str(i)) for i in range(500)]
    short = [i for i, s in enumerate(sequences) if len(s) < 3]
    assert [r["index"] for r in rows if r["error"] is not None] == short and short
    assert result.returncode == 1
