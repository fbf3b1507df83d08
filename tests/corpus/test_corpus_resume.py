"""Nothing lost: a run stopped part way (Ctrl-C, SIGTERM, SIGKILL), then --resume, gives every row once,
scored as it would have been: with a seed, exactly the output of a run never stopped."""

import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import trellisk
from corpus_support import SANITIZED, child_env, read_output, read_shard
from trellisk_corpus.keys import write_key

SHARD_SIZE, COUNT, N_RUNS, SEED = 3, 60, 4999, 2**63 + 11


def shard_files(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("shard-")) if os.path.isdir(folder) else []


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL], ids=["ctrl-c", "sigterm", "sigkill"])
def test_a_stopped_run_resumes_to_the_same_output(tmp_path, cli, stop):
    key_path = str(tmp_path / "key.npy")
    write_key(key_path, 64, 1000, seed=3)
    rng = np.random.default_rng(8)
    sequences = [rng.integers(0, 1000, 60) for _ in range(COUNT)]
    source = tmp_path / "in.jsonl"
    source.write_text("".join(json.dumps({"id": i, "tokens": s.tolist()}) + "\n" for i, s in enumerate(sequences)))
    out = tmp_path / "out.parquet"
    folder = str(out) + ".shards"
    argv = ["score", source, "--key", key_path, "-o", out, "--n-runs", N_RUNS, "--shard-size", SHARD_SIZE,
            "--seed", SEED]
    whole = tmp_path / "whole.parquet"
    assert cli(*argv[:5], whole, *argv[6:])[0] == 0

    # One worker thread, so that every shard takes a while.
    child = subprocess.Popen([sys.executable, "-m", "trellisk_corpus", *map(str, argv)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env(TRELLISK_NUM_THREADS="1"))
    deadline = time.monotonic() + 120
    while len(shard_files(folder)) < 3 and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert child.poll() is None, "the run ended before it could be stopped: make its shards slower"
    sent = time.monotonic()
    child.send_signal(stop)
    _, err = child.communicate(timeout=60)
    if stop != signal.SIGKILL:
        # The engine comes back to Python every tenth of a second: the run ends at once.
        assert time.monotonic() - sent < (1.5 if SANITIZED else 0.5)
        assert (child.returncode, err) == (128 + stop, f"trellisk score: interrupted; the finished shards are kept "
                                                       f"in {folder}: rerun with --resume to go on\n")
    else:
        assert child.returncode == -signal.SIGKILL
    kept = shard_files(folder)
    assert 3 <= len(kept) < COUNT // SHARD_SIZE and not out.exists()
    before = {}
    for name in kept:
        before.update((row["index"], row["p_value"]) for row in read_shard(os.path.join(folder, name)))

    # The folder is never taken over by a run that does not ask, nor mixed with another run's shards.
    refusals = [
        ([], f"{folder} holds the shards of an earlier run: pass --resume to continue it, or remove the folder "
             "to start again"),
        (["--resume", "--n-runs", 99], f"cannot resume from {folder}: it was written with --n-runs {N_RUNS}, "
                                       "not 99"),
        (["--resume", "--window", 50], f"cannot resume from {folder}: it was written with --window (none), "
                                       "not 50"),
        (["--resume", "--shard-size", 4], f"cannot resume from {folder}: it was written with --shard-size "
                                          f"{SHARD_SIZE}, not 4"),
    ]
    for extra, message in refusals:
        assert cli(*argv, *extra) == (2, f"trellisk score: error: {message}\n")
    other_input = tmp_path / "other.jsonl"
    other_input.write_text(source.read_text().replace('"id": 0,', '"id": -1,'))
    other_key = str(tmp_path / "other-key.npy")
    write_key(other_key, 64, 1000, seed=4)
    assert cli("score", other_input, *argv[2:], "--resume") == (
        2, f"trellisk score: error: cannot resume from {folder}: it was written for a different input\n")
    assert cli(*argv[:2], "--key", other_key, *argv[4:], "--resume") == (
        2, f"trellisk score: error: cannot resume from {folder}: it was written for a different key\n")
    assert shard_files(folder) == kept

    code, err = cli(*argv, "--resume")
    assert code == 0, err
    rows = read_output(out)
    key = np.load(key_path)
    assert [row["index"] for row in rows] == [row["id"] for row in rows] == list(range(COUNT))
    for row, tokens in zip(rows, sequences):
        assert row["statistic"].hex() == trellisk.detect(tokens, 64, 60, key, 0.0).hex()
        assert row["trials"] == N_RUNS and row["error"] is None
    # The shards finished before the stop were kept, not scored again; the output is the unstopped run's.
    assert {row["index"]: row["p_value"] for row in rows if row["index"] in before} == before
    assert rows == read_output(whole)
    assert not os.path.exists(folder)


# Every option, with a second value for it: each must make --resume refuse when it changes.
CHANGED = {"--rows": (None, 5, "--rows 16, not 5"), "--window": (None, 3, "--window (none), not 3"),
           "--gamma": ("nan", 0.5, "--gamma nan, not 0.5"), "--n-runs": (9, 19, "--n-runs 9, not 19"),
           "--stop-after": (None, 2, "--stop-after (none), not 2"), "--field": (None, "toks", "--field tokens, not toks"),
           "--id-field": (None, "doc", "--id-field id, not doc"),
           "--max-line-bytes": (None, 1000, f"--max-line-bytes {32 << 20}, not 1000"),
           "--seed": (None, 5, "--seed (none), not 5"),
           "--shard-size": (2, 3, "--shard-size 2, not 3"),
           "--locate": (None, None, "--locate False, not True"),
           # Against a run of texts; the other tokenizer is trained with fewer ids, and a flag has no value.
           "--text-field": (None, "words", "--text-field text, not words"),
           "--tokenizer": (None, "other.json", "another --tokenizer (SHA-256 {}..., not {}...)"),
           "--special-tokens": (None, None, "--special-tokens False, not True")}


def test_every_option_is_compared_on_resume(tmp_path, key_path, tokenizer_path, cli):
    import hashlib
    import resource

    from corpus_support import command, train_tokenizer
    from trellisk_corpus.settings import Settings

    assert set(CHANGED) == {option.metadata["flag"] for option in Settings.options()}
    source = tmp_path / "in.jsonl"
    source.write_text("".join(json.dumps({"id": i, "doc": f"d{i}", "tokens": [1, 2, 3, 4, i], "toks": [5, 6, i],
                                          "text": f"the key row {i}", "words": f"a token {i}"})
                              + "\n" for i in range(6)))
    other = train_tokenizer(tmp_path / "other.json", vocab_size=150)
    digests = [hashlib.sha256(open(path, "rb").read()).hexdigest()[:12] for path in (tokenizer_path, other)]

    def leave_shards(out, options):
        # A file-size limit above a shard and below OUTPUT: the run stops with every shard kept.
        limit = 700
        result = command("score", source, "--key", key_path, "-o", out, *options,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        assert result.returncode == 2 and "File too large" in result.stderr, result.stderr
        assert len([name for name in os.listdir(f"{out}.shards") if name.startswith("shard-")]) == 3

    # The gap cost is free only for the statistic alone; NaN is a value like any other there.
    bases = {"p": ["--n-runs", 9, "--shard-size", 2], "alone": ["--n-runs", 0, "--gamma", "nan", "--shard-size", 2],
             "text": ["--n-runs", 9, "--shard-size", 2, "--text-field", "text", "--tokenizer", tokenizer_path]}
    for name, options in bases.items():
        leave_shards(tmp_path / f"{name}.jsonl", options)
    for flag, (_, changed, said) in CHANGED.items():
        base = "alone" if flag == "--gamma" else "text" if flag in ("--text-field", "--tokenizer",
                                                                     "--special-tokens") else "p"
        out = tmp_path / f"{base}.jsonl"
        options = [str(a) for a in bases[base]]
        if changed is None:
            options += [flag]
        elif flag in options:
            options[options.index(flag) + 1] = str(tmp_path / changed) if flag == "--tokenizer" else str(changed)
        else:
            options += [flag, str(changed)]
        said = said.format(*digests)
        assert cli("score", source, "--key", key_path, "-o", out, *options, "--resume") == (
            2, f"trellisk score: error: cannot resume from {out}.shards: it was written with {said}\n"), flag
    for name, options in bases.items():
        out = tmp_path / f"{name}.jsonl"
        code, err = cli("score", source, "--key", key_path, "-o", out, *options, "--resume")
        assert code == 0, err
        assert [row["index"] for row in read_output(out)] == list(range(6))


# The flags of `trellisk score` that are not settings: the input and the key, which a resume compares by
# their digests, and those that only say how a run goes, which change no row of the output.
NOT_SETTINGS = {"help", "input", "key", "output", "format", "workers", "scheduler", "send_key", "resume", "force",
                "quiet", "progress_every"}


def test_every_flag_is_a_setting_or_decides_nothing():
    """A flag added to the command outside Settings would be left out of the resume check: it fails here
    until it is made an option of Settings, or named above as deciding nothing."""
    import argparse

    from trellisk_corpus.cli import parser
    from trellisk_corpus.settings import Settings

    commands = next(a for a in parser()._actions if isinstance(a, argparse._SubParsersAction))
    flags = {action.dest for action in commands.choices["score"]._actions}
    assert flags - {option.name for option in Settings.options()} == NOT_SETTINGS
