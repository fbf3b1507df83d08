"""`trellisk show`: the best window's alignment adds up to detect's statistic; the picture and its null trials."""

import json
import math
import os

import numpy as np
import pytest

import reference
import trellisk
from corpus_support import child_env, command, write_input
from trellisk_corpus import _engine
from trellisk_corpus.cli import main

N, VOCAB = 12, 40


@pytest.fixture
def key(tmp_path):
    values = np.random.default_rng(9).random((N, VOCAB), dtype=np.float32)
    np.save(tmp_path / "key.npy", values)
    return values


def passage_input(tmp_path, key, length=60, at=20, k=10, shift=5, seed=2):
    """A sequence holding a passage of k tokens that follows the key from row `shift` at token `at`, beside
    two shorter ones; each token of the passage is the id of its row's largest entry."""
    rng = np.random.default_rng(seed)
    tokens = rng.integers(0, VOCAB, length)
    for e in range(k):
        tokens[at + e] = int(np.argmax(key[(shift + e) % N]))
    sequences = [rng.integers(0, VOCAB, 15), tokens, rng.integers(0, VOCAB, 4)]
    return write_input(tmp_path / "in.jsonl", sequences, ids=["a", "b", "c"]), sequences


def show(capsys, *argv):
    code = main(["show", *map(str, argv)])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def steps_of(table):
    """The table's steps as (position, token, row, cost, total), '-' for what a gap lacks, floats as float32."""
    lines = table.splitlines()
    first = lines.index(next(line for line in lines if line.split()[:2] == ["position", "token"])) + 1
    steps = []
    for line in lines[first:]:
        if not line.strip():
            break
        position, token, row, cost, total = line.split()[:5]
        steps.append((position, token, row, np.float32(cost), np.float32(total)))
    return steps


@pytest.mark.parametrize("gamma", [0.0, 0.1, 0.5, -0.25, 2.0])
@pytest.mark.parametrize("window", [None, 10, 7])
def test_the_steps_add_up_to_the_statistic_of_detect(tmp_path, key, capsys, gamma, window):
    source, sequences = passage_input(tmp_path, key)
    options = ["--gamma", gamma] + ([] if window is None else ["--window", window])
    for row, tokens in enumerate(sequences):
        k = len(tokens) if window is None else window
        if k > len(tokens):
            continue
        code, out, _ = show(capsys, source, "--key", tmp_path / "key.npy", "--row", row, *options)
        assert code == 0
        statistic = np.float32(trellisk.detect(tokens, N, k, key, gamma))
        want, (start, shift) = reference.located_statistic(tokens.tolist(), N, k, key.astype(float).tolist(),
                                                           reference.f32(gamma))
        assert out.splitlines()[1].startswith(f"statistic {str(statistic)}: the window of tokens {start} .. "
                                              f"{start + k - 1}, aligned from key row {shift}")
        steps = steps_of(out)
        kinds = ["row" if s[0] == "-" else "token" if s[2] == "-" else "pair" for s in steps]
        # Add them up as the kernels do: a first run of gaps is on the border, where e of them cost e * gamma.
        g = np.float32(gamma)
        border = 0
        while kinds[0] != "pair" and border < len(kinds) and kinds[border] == kinds[0]:
            border += 1
        total = np.float32(border) * g
        for i, ((position, token, key_row, cost, shown_total), kind) in enumerate(zip(steps, kinds)):
            total = np.float32(i + 1) * g if i < border else np.float32(total + cost)
            assert shown_total.tobytes() == total.tobytes(), (row, i)
            if kind == "pair":
                assert int(token) == tokens[int(position)]
                want_cost = reference.pairing_cost(int(token), key[int(key_row)].astype(float).tolist())
                assert np.float32(want_cost).tobytes() == cost.tobytes()
            else:
                assert cost == g
        assert total.tobytes() == statistic.tobytes()
        assert sum(s[0] != "-" for s in steps) == k and sum(s[2] != "-" for s in steps) == k
        # The tokens run through the window in order, the rows through the list from the shift.
        assert [int(s[0]) for s in steps if s[0] != "-"] == list(range(start, start + k))
        assert [int(s[2]) for s in steps if s[2] != "-"] == [(shift + j) % N for j in range(k)]


def test_the_passage_is_found_and_drawn(tmp_path, key, capsys):
    pytest.importorskip("matplotlib")
    source, sequences = passage_input(tmp_path, key)
    png = tmp_path / "row.png"
    args = [source, "--key", tmp_path / "key.npy", "--row", 1, "--window", 10, "--seed", 7, "--null-trials", 200]
    code, out, err = show(capsys, *args, "--png", png)
    assert code == 0
    assert out.splitlines()[1].endswith("the window of tokens 20 .. 29, aligned from key row 5")
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The null trials are the engine's, from the seed and the row: the same every time.
    scoring = _engine.Engine(key, N, window=10, seed=7)
    statistic, start, shift, _, windows, nulls = scoring.inspect(sequences[1], 1, trials=200, windows=True)
    assert (start, shift) == (20, 5) and min(windows) == statistic == windows[20]
    assert err == (f"trellisk show: drew {png}: the null's 1% quantile is {np.quantile(nulls, 0.01):.6g}, from "
                   "200 trials of seed 7\n")
    assert show(capsys, *args, "--png", png, "--force")[2] == err
    assert show(capsys, *args, "--png", png) == (2, "", f"trellisk show: error: {png} exists: pass --force to "
                                                        "overwrite it\n")
    # A sequence scored as one window draws the null's spread instead.
    assert show(capsys, source, "--key", tmp_path / "key.npy", "--row", 0, "--png", tmp_path / "one.png")[0] == 0
    assert (tmp_path / "one.png").read_bytes()[:4] == b"\x89PNG"


def test_the_null_trials_are_those_the_test_counts(key):
    """At gamma 0, the null statistics at or below the row's statistic are the hits of the engine's test of
    that row under the same seed."""
    from trellisk_corpus import engine
    from trellisk_corpus.settings import Settings

    tokens = np.random.default_rng(3).integers(0, VOCAB, 30)
    settings = Settings.create(key.shape, n_runs=150, window=8, seed=99)
    record = engine.score_shard(settings, key, 41, [(None, tokens, None)])[0]
    statistic, *_, nulls = _engine.Engine(key, N, window=8, seed=99).inspect(tokens, 41, trials=150)
    assert record["statistic"] == statistic
    assert record["p_value"] == (sum(v <= statistic for v in nulls) + 1) / 151


def test_rows_that_cannot_be_shown(tmp_path, key, capsys):
    source = tmp_path / "in.jsonl"
    source.write_text('{"tokens": [1, 2, 3]}\n{"tokens": [1, 99]}\nnot json\n{"tokens": []}\n')
    k = tmp_path / "key.npy"
    cases = [
        (["--row", 0, "--window", 5], 1, "row 0 cannot be scored: the sequence has 3 tokens, fewer than the window "
                                         "k = 5"),
        (["--row", 1], 1, f"row 1 cannot be scored: token 1 is 99, outside the key's vocabulary 0 .. {VOCAB - 1}"),
        (["--row", 2], 1, "row 2 cannot be scored: the line is not valid JSON: Expecting value at column 1"),
        (["--row", 3], 1, "row 3 cannot be scored: the sequence is empty"),
        (["--row", 4], 2, "error: --row 4 is beyond the input's 4 rows"),
        (["--row", 0, "--rows", N + 1], 2, f"error: --rows {N + 1} exceeds the key's {N} rows"),
    ]
    for argv, code, message in cases:
        assert show(capsys, source, "--key", k, *argv) == (code, "", f"trellisk show: {message}\n"), argv
    # A NaN gap cost makes every cell NaN: no window gives the statistic.
    code, out, _ = show(capsys, source, "--key", k, "--row", 0, "--gamma", "nan")
    assert code == 0
    assert out.splitlines()[1] == ("statistic nan: every cell of the score table is NaN, so no window gives it and "
                                   "there is no alignment to show")


def test_texts_are_shown_through_their_tokenizer(tmp_path, key, tokenizer_path, capsys):
    from trellisk_corpus.keys import write_key
    from corpus_support import TEXT

    write_key(str(tmp_path / "wide.npy"), 4, 300, seed=1)
    source = tmp_path / "in.jsonl"
    source.write_text("".join(json.dumps({"text": line}) + "\n" for line in TEXT.splitlines()))
    code, out, _ = show(capsys, source, "--key", tmp_path / "wide.npy", "--row", 2, "--text-field", "text",
                        "--tokenizer", tokenizer_path, "--window", 5)
    from tokenizers import Tokenizer

    ids = Tokenizer.from_file(tokenizer_path).encode(TEXT.splitlines()[2], add_special_tokens=False).ids
    assert code == 0 and out.startswith(f"row 2: {len(ids)} tokens, window k = 5, n = 4")
    statistic = np.float32(trellisk.detect(ids, 4, 5, np.load(tmp_path / "wide.npy"), 0.0))
    assert steps_of(out)[-1][4].tobytes() == statistic.tobytes()


def test_the_table_without_matplotlib(tmp_path, key):
    # A package that fails to import stands in for one that is not installed.
    (tmp_path / "hide" / "matplotlib").mkdir(parents=True)
    (tmp_path / "hide" / "matplotlib" / "__init__.py").write_text("raise ImportError('hidden by the test')\n")
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "hide"), env["PYTHONPATH"]])
    source, _ = passage_input(tmp_path, key)
    result = command("show", source, "--key", tmp_path / "key.npy", "--row", 1, "--window", 10, "--png",
                     tmp_path / "row.png", env=env)
    assert result.returncode == 2
    assert "the window of tokens 20 .. 29, aligned from key row 5" in result.stdout
    assert result.stderr == ("trellisk show: error: drawing a picture needs Matplotlib, which is not installed "
                             "(pip install matplotlib, or the extra trellisk[plot])\n")
    assert not (tmp_path / "row.png").exists()
