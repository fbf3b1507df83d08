"""The user's files: one run at a time on an OUTPUT, nothing overwritten unasked, a shard folder of one's own."""

import json
import os
import resource
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import trellisk
from corpus_support import child_env, command, make_corpus, read_output, read_shard, write_input
from trellisk_corpus.keys import write_key


def slow_run(tmp_path, out, key_path, count=40):
    """A run of a few seconds in a child process: long texts, many trials, one thread."""
    rng = np.random.default_rng(4)
    source = tmp_path / "slow.jsonl"
    source.write_text("".join(json.dumps({"tokens": rng.integers(0, 1000, 60).tolist()}) + "\n"
                              for _ in range(count)))
    argv = ["score", source, "--key", key_path, "-o", out, "--n-runs", 3999, "--shard-size", 2]
    child = subprocess.Popen([sys.executable, "-m", "trellisk_corpus", *map(str, argv)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env(TRELLISK_NUM_THREADS="1"))
    return source, argv, child


def test_a_second_run_on_the_same_output_is_refused(tmp_path):
    key_path, other_key = str(tmp_path / "key.npy"), str(tmp_path / "other.npy")
    write_key(key_path, 64, 1000, seed=3)
    write_key(other_key, 64, 1000, seed=4)
    out = tmp_path / "out.jsonl"
    folder = f"{out}.shards"
    source, argv, first = slow_run(tmp_path, out, key_path)
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join(folder, "manifest.json")) and time.monotonic() < deadline:
        time.sleep(0.01)
    for extra in ([], ["--resume"], ["--force"]):
        second = command(*argv[:3], other_key, *argv[4:], *extra)
        assert (second.returncode, second.stderr) == (
            2, f"trellisk score: error: another run is writing {out} (its shard folder {folder} is locked): "
               "wait for it to end, or choose another OUTPUT\n")
    assert first.poll() is None, "the first run ended before the second started: make it slower"
    _, err = first.communicate(timeout=300)
    assert first.returncode == 0, err
    key = np.load(key_path)
    lines = source.read_text().splitlines()
    rows = read_output(out)
    assert len(rows) == len(lines)
    for row, line in zip(rows, lines):  # every row scored with the first run's key
        tokens = json.loads(line)["tokens"]
        assert row["statistic"] == trellisk.detect(tokens, 64, len(tokens), key, 0.0)
    assert not os.path.exists(folder)


@pytest.fixture
def corpus(tmp_path, key_path):
    source = write_input(tmp_path / "in.jsonl", make_corpus(count=5))
    os.chdir(tmp_path)
    return source, key_path


def test_the_input_and_the_key_are_never_overwritten(tmp_path, corpus, cli):
    source, key_path = corpus
    os.symlink("in.jsonl", "link.jsonl")
    os.link("in.jsonl", "hard.jsonl")
    before = open(source, "rb").read()
    for output, what, read in [("in.jsonl", "the input", "in.jsonl"), ("link.jsonl", "the input", "in.jsonl"),
                               ("hard.jsonl", "the input", "in.jsonl")]:
        code, err = cli("score", "in.jsonl", "--key", key_path, "-o", output, "--force")
        assert (code, err) == (2, f"trellisk score: error: {output} is {what} ({read}): writing it would destroy "
                                  "it; choose another OUTPUT\n")
    os.symlink(key_path, "key.csv")
    code, err = cli("score", "in.jsonl", "--key", key_path, "-o", "key.csv", "--force")
    assert (code, err) == (2, f"trellisk score: error: key.csv is the key ({key_path}): writing it would destroy "
                              "it; choose another OUTPUT\n")
    assert open(source, "rb").read() == before

    # An existing OUTPUT is kept unless --force.
    assert cli("score", "in.jsonl", "--key", key_path, "-o", "out.csv", "--n-runs", 0)[0] == 0
    written = open("out.csv").read()
    assert cli("score", "in.jsonl", "--key", key_path, "-o", "out.csv") == (
        2, "trellisk score: error: out.csv exists: pass --force to overwrite it\n")
    assert open("out.csv").read() == written
    assert cli("score", "in.jsonl", "--key", key_path, "-o", "out.csv", "--force", "--n-runs", 9)[0] == 0
    assert [row["n_runs"] for row in read_output("out.csv")] == [9] * 5


def test_the_shard_folder_must_be_a_folder_of_ones_own(tmp_path, corpus, cli):
    source, key_path = corpus
    argv = ["score", "in.jsonl", "--key", key_path, "-o", "out.jsonl", "--n-runs", 0]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.symlink(elsewhere, "out.jsonl.shards")
    for extra in ([], ["--resume"]):
        assert cli(*argv, *extra) == (2, "trellisk score: error: out.jsonl.shards is a symbolic link: the shard "
                                         "folder must be a folder of its own (remove the link, or choose another "
                                         "OUTPUT)\n")
    assert list(elsewhere.iterdir()) == [] and not os.path.exists("out.jsonl")
    os.unlink("out.jsonl.shards")

    os.mkdir("out.jsonl.shards")
    os.chown("out.jsonl.shards", 12345, 12345) if os.geteuid() == 0 else pytest.skip("needs root to chown")
    for extra in ([], ["--resume"]):
        assert cli(*argv, *extra) == (2, "trellisk score: error: out.jsonl.shards belongs to another user: the "
                                         "shard folder must be your own (choose another OUTPUT)\n")
    os.rmdir("out.jsonl.shards")
    open("out.jsonl.shards", "w").close()
    assert cli(*argv) == (2, "trellisk score: error: out.jsonl.shards is not a folder: remove it, or choose "
                             "another OUTPUT\n")


@pytest.mark.parametrize("output, message", [
    ("folder.jsonl", "cannot write folder.jsonl: Is a directory"),
    ("missing/out.jsonl", "cannot write missing/out.jsonl: No such file or directory"),
])
def test_an_output_that_cannot_be_written_is_refused_before_scoring(corpus, cli, output, message):
    source, key_path = corpus
    os.mkdir("folder.jsonl")
    assert cli("score", "in.jsonl", "--key", key_path, "-o", output) == (2, f"trellisk score: error: {message}\n")
    assert not os.path.exists(output + ".shards")


def test_what_killed_writers_left_is_removed(tmp_path, corpus, cli):
    source, key_path = corpus
    leftovers = [".out.jsonl.0123456789abcdef.partial", ".out.jsonl.provenance.json.fedcba9876543210.partial"]
    kept = [".other.jsonl.0123456789abcdef.partial", ".out.jsonl.0123.partial"]
    for name in leftovers + kept:
        open(name, "w").close()
    os.mkdir("out.jsonl.shards")
    open("out.jsonl.shards/.shard-000001.json.0123456789abcdef.partial", "w").close()
    assert cli("score", "in.jsonl", "--key", key_path, "-o", "out.jsonl", "--n-runs", 0)[0] == 0
    assert sorted(name for name in os.listdir() if name.startswith(".")) == sorted(kept)
    assert not os.path.exists("out.jsonl.shards")


def limited(size):
    """A child process that may write no file beyond `size` bytes (RLIMIT_FSIZE)."""
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))


def test_a_file_size_limit_ends_the_run_with_one_line_and_resume_scores_what_is_missing(tmp_path, corpus):
    source = write_input(tmp_path / "in.jsonl", make_corpus(count=40, low=20, high=21))
    _, key_path = corpus
    argv = ["score", source, "--key", key_path, "-o", "out.jsonl", "--n-runs", 19, "--shard-size", 10]
    # Above the manifest, below one shard: the first shard cannot be written.
    result = command(*argv, preexec_fn=limited(550))
    folder = os.path.abspath("out.jsonl.shards")
    assert (result.returncode, result.stderr) == (
        2, "trellisk score: error: cannot write shard 0 to out.jsonl.shards: File too large; the finished shards "
           "are kept there: rerun with --resume to go on\n")
    # Above a shard, below the whole OUTPUT: every shard is kept, OUTPUT is not written.
    result = command(*argv, "--resume", preexec_fn=limited(2000))
    assert (result.returncode, result.stderr) == (
        2, "trellisk score: error: cannot write out.jsonl: File too large; the finished shards are kept in "
           "out.jsonl.shards: rerun with --resume to write it\n")
    assert not os.path.exists("out.jsonl")
    shards = sorted(name for name in os.listdir(folder) if name.startswith("shard-"))
    assert len(shards) == 4
    before = {row["index"]: row["p_value"] for name in shards for row in read_shard(os.path.join(folder, name))}
    # A shard cut short and one that lost its last row are not finished: they are scored again.
    with open(os.path.join(folder, shards[1]), "r+b") as f:
        f.truncate(os.path.getsize(f.name) // 2)
    with open(os.path.join(folder, shards[2])) as f:
        rows = json.load(f)
    with open(os.path.join(folder, shards[2]), "w") as f:
        json.dump(rows[:-1], f)
    result = command(*argv, "--resume")
    assert result.returncode == 0, result.stderr
    rows = read_output("out.jsonl")
    assert [row["index"] for row in rows] == list(range(40))
    assert all(row["error"] is None and row["trials"] == 19 for row in rows)
    again = set(range(10, 30))
    assert {row["index"]: row["p_value"] for row in rows if row["index"] not in again} == \
        {index: p for index, p in before.items() if index not in again}


def test_a_run_that_is_stopped_says_so_in_one_line(tmp_path):
    key_path = str(tmp_path / "key.npy")
    write_key(key_path, 64, 1000, seed=3)
    out = tmp_path / "out.jsonl"
    _, _, child = slow_run(tmp_path, out, key_path)
    while not os.path.exists(f"{out}.shards/manifest.json") and child.poll() is None:
        time.sleep(0.01)
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=60)
    assert (child.returncode, err) == (130, f"trellisk score: interrupted; the finished shards are kept in "
                                            f"{out}.shards: rerun with --resume to go on\n")
