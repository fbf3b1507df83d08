"""Scoring on a real Dask cluster: the records of the local path, the engine's threads passed on, dead workers."""

import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from corpus_support import SANITIZED, child_env, make_corpus, read_output, write_input
from trellisk_corpus import UsageError, score

distributed = pytest.importorskip("distributed", reason="Dask is not installed (pip install '.[test]')")


@pytest.fixture(scope="module")
def client():
    """The local cluster that --workers 2 starts."""
    from trellisk_corpus.runners import start_local_cluster

    cluster, client = start_local_cluster(2)
    with cluster, client:
        yield client


def test_workers_share_the_processors_and_keep_glibcs_malloc(client):
    from trellisk_corpus.runners import processors

    def worker():
        from trellisk_corpus import _engine

        threads = _engine.Engine(np.zeros((1, 1), dtype=np.float32), 1).threads
        return os.environ.get("TRELLISK_NUM_THREADS"), "MALLOC_TRIM_THRESHOLD_" in os.environ, threads

    share = max(1, processors() // 2)
    assert sorted(client.run(worker).values()) == [(str(share), False, share)] * 2
    assert sorted(client.nthreads().values()) == [1, 1]


def test_a_cluster_scores_as_the_local_path(client, key_path):
    sequences = make_corpus(count=30)
    here = list(score(sequences, key_path, n_runs=19, stop_after=2, seed=31, locate=True))
    there = list(score(sequences, key_path, n_runs=19, stop_after=2, seed=31, locate=True, client=client,
                       shard_size=4))
    assert there == here and all(r["error"] is None and r["start"] is not None for r in here)
    # A key held in memory reaches the workers only when asked to send it.
    key = np.load(key_path)
    with pytest.raises(UsageError, match="^the workers cannot open a key given as an array: pass its path, or "
                                         "send_key=True to send it to them over the cluster's connections$"):
        score(sequences, key, client=client)
    sent = list(score(sequences, key, n_runs=0, client=client, send_key=True, shard_size=7))
    assert [r["statistic"] for r in sent] == [r["statistic"] for r in here]


def test_a_worker_refuses_a_key_file_that_changed(client, tmp_path, key_path):
    from trellisk_corpus.keys import file_digest
    from trellisk_corpus.keys import KeyFile
    from trellisk_corpus.runners import run_on_cluster
    from trellisk_corpus.settings import Settings

    settings = Settings.create(np.load(key_path).shape, n_runs=0)
    other = KeyFile(key_path, "0" * 64)
    # A shard that is not the first: its error rows keep the indices of its rows in the input, and their ids.
    shards = [(3, 12, [("a", np.arange(5), None), ("b", np.arange(4), None)])]
    (number, records, reason), = run_on_cluster(client, settings, other, shards, retries=0)
    assert reason == (f"UsageError: the key at {key_path} on this worker is not the key the run was started with "
                      "(its SHA-256 differs)")
    assert number == 3
    assert [(r["index"], r["id"], r["error"], r["statistic"]) for r in records] == [
        (12, "a", f"shard 3 failed: {reason}", None), (13, "b", f"shard 3 failed: {reason}", None)]
    assert file_digest(key_path) != other.sha256


def test_workers_option_starts_a_local_cluster(tmp_path, key_path, cli):
    sequences = make_corpus(count=20)
    source = write_input(tmp_path / "in.jsonl", sequences, [f"d{i}" for i in range(20)])
    local, remote = tmp_path / "local.jsonl", tmp_path / "remote.csv"
    assert cli("score", source, "--key", key_path, "-o", local, "--n-runs", 9)[0] == 0
    code, err = cli("score", source, "--key", key_path, "-o", remote, "--n-runs", 9, "--workers", "auto",
                    "--shard-size", 3)
    assert code == 0, err
    assert err.splitlines()[0].startswith("trellisk score: the Dask dashboard ")
    assert [(r["id"], r["statistic"]) for r in read_output(remote)] == \
        [(r["id"], r["statistic"]) for r in read_output(local)]


@pytest.mark.skipif(SANITIZED, reason="slow under the sanitizers")
@pytest.mark.parametrize("allowed_failures", [3, 0])
def test_a_dying_worker(tmp_path, allowed_failures):
    """Dask reschedules the shard of a worker killed mid-way; a shard that keeps failing is reported."""
    import psutil  # a dependency of distributed

    from trellisk_corpus.keys import write_key

    key_path = str(tmp_path / "key.npy")
    write_key(key_path, 64, 1000, seed=3)
    rng = np.random.default_rng(2)
    # Two long shards, one for each worker: the one killed is surely in the middle of its shard.
    count, shard_size = 8, 4
    source = tmp_path / "in.jsonl"
    source.write_text("".join(json.dumps({"tokens": rng.integers(0, 1000, 150).tolist()}) + "\n"
                              for _ in range(count)))
    out = tmp_path / "out.jsonl"
    argv = [sys.executable, "-m", "trellisk_corpus", "score", str(source), "--key", key_path, "-o", str(out),
            "--n-runs", "19999", "--shard-size", str(shard_size), "--workers", "2"]
    env = child_env(DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES=str(allowed_failures))
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    victim = None
    deadline = time.monotonic() + 120
    while victim is None and child.poll() is None and time.monotonic() < deadline:
        # A worker that has opened the key is scoring its first shard.
        for process in psutil.Process(child.pid).children(recursive=True):
            try:
                if any(f.path == key_path for f in process.memory_maps()):
                    victim = process
                    break
            except psutil.Error:
                pass
        time.sleep(0.02)
    assert victim is not None, "no worker was seen scoring"
    victim.send_signal(signal.SIGKILL)
    _, err = child.communicate(timeout=300)
    rows = read_output(out)
    assert [row["index"] for row in rows] == list(range(count))
    if allowed_failures:
        assert child.returncode == 0, err
        assert all(row["error"] is None for row in rows)
    else:
        assert child.returncode == 1
        failed = [row for row in rows if row["error"] is not None]
        assert len(failed) in (shard_size, 2 * shard_size)  # the shards the killed worker held, no more
        assert all(row["error"].startswith("shard ") and "KilledWorker" in row["error"] for row in failed), failed
        assert "rerun with --resume to score it again" in err
        code = subprocess.run(argv + ["--resume"], env=env, capture_output=True).returncode
        assert code == 0 and all(row["error"] is None for row in read_output(out))
