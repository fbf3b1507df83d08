"""Scoring files of every format: statistics bit for bit as detect gives them, p-values of the test's form."""

import json

import numpy as np
import pytest

import trellisk
from corpus_support import ROWS, SANITIZED, VOCAB, make_corpus, read_output, write_input
from trellisk_corpus import UsageError, score


def check_scored(rows, sequences, key, n_runs, ids=None, n=ROWS, window=None, gamma=0.0, api=False):
    assert [row["index"] for row in rows] == list(range(len(sequences)))
    for row, tokens in zip(rows, sequences):
        k = len(tokens) if window is None else window
        expected = trellisk.detect(tokens, n, k, key, gamma)
        assert row["error"] is None
        assert (row["length"], row["k"], row["n"], row["n_runs"]) == (len(tokens), k, n, n_runs)
        assert row["statistic"].hex() == expected.hex()
        if n_runs:
            count = row["p_value"] * (n_runs + 1) - 1
            assert count == round(count) and 0 <= count <= n_runs
            assert row["trials"] == n_runs
        else:
            assert row["p_value"] is None and row["trials"] == 0
    if ids is not None:
        assert [row["id"] for row in rows] == ids
    elif api:
        assert all(row["id"] is None for row in rows)
    else:
        assert all("id" not in row for row in rows)


@pytest.mark.parametrize("name, ids", [
    ("in.jsonl", [f"doc-{i}" for i in range(23)]),
    ("in.jsonl.gz", list(range(100, 123))),
    ("in.jsonl", None),
    ("in.parquet", [f"p{i}" for i in range(23)]),
    ("in.parquet", None),
    ("in.npy", None),
])
def test_every_input_format(tmp_path, key_path, cli, name, ids):
    equal_lengths = name.endswith(".npy")
    sequences = make_corpus(low=12, high=13) if equal_lengths else make_corpus()
    source = write_input(tmp_path / name, sequences, ids)
    out = tmp_path / "out.jsonl"
    code, err = cli("score", source, "--key", key_path, "-o", out, "--n-runs", 19, "--shard-size", 5)
    assert code == 0, err
    assert err == f"trellisk score: 23 rows scored, 0 failed, in {err.split(' in ')[1].split(' s:')[0]} s: {out}\n"
    check_scored(read_output(out), sequences, np.load(key_path), 19, ids)
    assert not (tmp_path / "out.jsonl.shards").exists()


@pytest.mark.parametrize("name", ["out.parquet", "out.jsonl", "out.csv"])
def test_every_output_format(tmp_path, key_path, cli, name):
    sequences = make_corpus()
    ids = [f"doc-{i}" for i in range(len(sequences))]
    source = write_input(tmp_path / "in.jsonl", sequences, ids)
    out = tmp_path / name
    assert cli("score", source, "--key", key_path, "-o", out, "--n-runs", 9, "--quiet")[0] == 0
    rows = read_output(out)
    assert list(rows[0]) == ["index", "id", "length", "k", "n", "statistic", "p_value", "n_runs", "trials", "error"]
    check_scored(rows, sequences, np.load(key_path), 9, ids)


def test_window_rows_and_gamma(tmp_path, key_path, cli):
    sequences = make_corpus(low=10)
    source = write_input(tmp_path / "in.npy" if False else tmp_path / "in.jsonl", sequences)
    out = tmp_path / "out.csv"
    code, _ = cli("score", source, "--key", key_path, "-o", out, "--window", 6, "--rows", 5, "--gamma", 0.25,
                  "--n-runs", 0)
    assert code == 0
    check_scored(read_output(out), sequences, np.load(key_path), 0, n=5, window=6, gamma=0.25)


@pytest.mark.parametrize("line, error", [
    ('{"tokens": [1, 2.5]}', "token 1 is a float, not an integer"),
    ('{"tokens": [1, true]}', "token 1 is a boolean, not an integer"),
    ('{"tokens": [1, "2"]}', "token 1 is a string, not an integer"),
    ('{"tokens": [0, [1]]}', "token 1 is a list, not an integer"),
    ('{"tokens": "1 2 3"}', "field 'tokens' is a string, not a list of integers"),
    ('{"tokens": null}', "field 'tokens' is null, not a list of integers"),
    ('{"tokens": [3, 300]}', f"token 1 is 300, outside the key's vocabulary 0 .. {VOCAB - 1}"),
    ('{"tokens": [-1]}', f"token 0 is -1, outside the key's vocabulary 0 .. {VOCAB - 1}"),
    ('{"tokens": [1, 99999999999999999999999]}',
     f"token 1 is beyond 64 bits, outside the key's vocabulary 0 .. {VOCAB - 1}"),
    ('{"tokens": []}', "the sequence is empty"),
    ('{"tokens": [1, 2, 3]}', "the sequence has 3 tokens, fewer than the window k = 4"),
    ('{"toks": [1, 2, 3, 4]}', "the object has no field 'tokens'"),
    ('{"id": [1], "tokens": [1, 2, 3, 4]}', "field 'id' is neither a string nor an integer"),
    ('[1, 2, 3, 4]', "the line is not a JSON object"),
    ('{"tokens": [1, 2', "the line is not valid JSON: Expecting ',' delimiter at column 17"),
    ('', "the line is empty"),
    ('{"tokens": ' + "[" * 100000 + "]" * 100000 + "}", "the line is nested too deeply for the JSON reader"),
    ('{"tokens": [1, 2, 3, 4], "pad": "' + "x" * 250000 + '"}', "the line has 250,035 bytes, more than the limit "
                                                               "of 250,000 (--max-line-bytes)"),
    (b'{"tokens": [1, 2, 3, 4], "id": "\xff"}', "the line is not valid UTF-8 (byte 33)"),
])
def test_bad_rows_get_their_error_and_the_run_goes_on(tmp_path, key_path, cli, line, error):
    good = '{"id": "a", "tokens": [5, 6, 7, 8, 9]}\n'.encode()
    source = tmp_path / "in.jsonl"
    source.write_bytes(good + (line if isinstance(line, bytes) else line.encode()) + b"\n" + good)
    out = tmp_path / "out.jsonl"
    code, err = cli("score", source, "--key", key_path, "-o", out, "--window", 4, "--n-runs", 9,
                    "--max-line-bytes", 250000)
    assert code == 1
    assert err.startswith("trellisk score: 2 rows scored, 1 failed, in ")
    first, bad, last = read_output(out)
    assert bad == {"index": 1, "id": None, "length": None, "k": None, "n": None, "statistic": None,
                   "p_value": None, "n_runs": None, "trials": None, "error": error}
    assert first["error"] is None and last["error"] is None and (first["statistic"], last["index"]) == (last["statistic"], 2)


@pytest.mark.parametrize("ending", ["\n", "\r\n", ""])
def test_lines_up_to_the_limit_are_rows_and_the_last_needs_no_newline(tmp_path, key_path, cli, ending):
    """A line of exactly --max-line-bytes bytes is read; one more byte makes it an error row; the last line of
    a file counts whether or not a newline ends it."""
    def line(size):
        text = '{"tokens": [5, 6, 7, 8], "pad": "'
        return text + "x" * (size - len(text) - 2) + '"}'

    source = tmp_path / "in.jsonl"
    source.write_text("\n".join([line(100), line(101), line(99), line(100)]) + ending)
    out = tmp_path / "out.jsonl"
    code, err = cli("score", source, "--key", key_path, "-o", out, "--n-runs", 9, "--max-line-bytes", 100)
    assert code == 1, err
    rows = read_output(out)
    assert [(row["index"], row["error"]) for row in rows] == [
        (0, None), (1, "the line has 101 bytes, more than the limit of 100 (--max-line-bytes)"), (2, None),
        (3, None)]
    assert rows[3]["statistic"] == rows[0]["statistic"] and rows[3]["trials"] == 9


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' own memory (shadow, quarantine) hides the run's")
def test_a_long_line_is_never_held_whole(tmp_path, key_path):
    """A line of 96 MB beyond a limit of 8 MB: the run's memory stays near the limit, not the line's size."""
    import subprocess
    import sys

    from corpus_support import child_env

    source = tmp_path / "in.jsonl"
    with open(source, "w") as f:
        f.write('{"tokens": [1, 2, 3]}\n{"tokens": [' + "1, " * (32 << 20) + '1]}\n{"tokens": [4, 5]}\n')
    # The peak of this process's own memory (VmHWM): ru_maxrss would count the forking parent's too.
    script = ("import sys\nfrom trellisk_corpus.cli import main\ncode = main(sys.argv[1:])\n"
              "print([line.split()[1] for line in open('/proc/self/status') if line.startswith('VmHWM')][0])\n"
              "sys.exit(code)\n")
    result = subprocess.run([sys.executable, "-c", script, "score", str(source), "--key", key_path, "-o",
                             str(tmp_path / "out.jsonl"), "--n-runs", "0", "--max-line-bytes", str(8 << 20)],
                            capture_output=True, text=True, env=child_env())
    assert result.returncode == 1, result.stderr
    peak_mb = int(result.stdout) / 1024
    long_line = len('{"tokens": [') + 3 * (32 << 20) + 3
    assert peak_mb < 150, f"{peak_mb:.0f} MB"
    assert [row["error"] for row in read_output(tmp_path / "out.jsonl")] == [
        None, f"the line has {long_line:,} bytes, more than the limit of "
              f"{8 << 20:,} (--max-line-bytes)", None]


def test_bad_rows_of_parquet_and_numpy(tmp_path, key_path, cli):
    import pyarrow as pa
    import pyarrow.parquet as pq

    lists = pa.array([[1, 2, 3], None, [4, None, 6], [2**40], []], type=pa.list_(pa.int64()))
    pq.write_table(pa.table({"tokens": lists, "id": [1, 2, 3, 4, 5]}), tmp_path / "in.parquet")
    np.save(tmp_path / "in.npy", np.array([[1, 2], [3, VOCAB]], dtype=np.uint16))
    errors = {}
    for name in ("in.parquet", "in.npy"):
        out = tmp_path / (name + ".jsonl")
        assert cli("score", tmp_path / name, "--key", key_path, "-o", out, "--n-runs", 9)[0] == 1
        errors[name] = [(row.get("id"), row["error"]) for row in read_output(out)]
    assert errors == {
        "in.parquet": [(1, None), (2, "column 'tokens' is null"), (3, "token 1 is null"),
                       (4, f"token 0 is {2**40}, outside the key's vocabulary 0 .. {VOCAB - 1}"),
                       (5, "the sequence is empty")],
        "in.npy": [(None, None), (None, f"token 1 is {VOCAB}, outside the key's vocabulary 0 .. {VOCAB - 1}")]}


def test_the_python_api(tmp_path, key_path, cli):
    sequences = make_corpus(count=12)
    key = np.load(key_path)
    inputs = [s.astype(np.int32) for s in sequences[:10]] + [sequences[10].tolist(), tuple(sequences[11])]
    records = list(score(inputs + [[], np.zeros((2, 2), dtype=np.int64), [1.5]], key_path, n_runs=19,
                         shard_size=4))
    check_scored(records[:12], sequences, key, 19, api=True)
    assert [r["error"] for r in records[12:]] == [
        "the sequence is empty", "tokens are a 2-D array of int64, not a 1-D integer array",
        "token 0 is a float, not an integer"]
    # The key may be an array, read in place; the statistic alone with gamma and a window.
    alone = list(score(iter(sequences), key, n_runs=0, window=3, rows=7, gamma=-0.5))
    check_scored(alone, sequences, key, 0, n=7, window=3, gamma=-0.5, api=True)
    # The command on the same corpus gives the same statistics.
    out = tmp_path / "out.jsonl"
    cli("score", write_input(tmp_path / "in.jsonl", sequences), "--key", key_path, "-o", out, "--n-runs", 0)
    assert [r["statistic"] for r in read_output(out)] == [r["statistic"] for r in score(sequences, key, n_runs=0)]


@pytest.mark.parametrize("options, message", [
    ({"gamma": 0.5}, "gamma 0.5 gives no valid p-value, as every trial of the test uses gap cost 0: "
                     "use gamma 0, or n_runs 0 for the statistic alone"),
    ({"rows": ROWS + 1}, f"rows {ROWS + 1} exceeds the key's {ROWS} rows"),
    ({"window": 0}, "window must be an integer of at least 1, not 0"),
    ({"n_runs": 0, "stop_after": 3}, "stop_after needs a p-value, and n_runs is 0"),
    ({"shard_size": 0}, "shard_size must be an integer of at least 1, not 0"),
    ({"seed": 2**64}, "seed must be an integer from 0 to 18446744073709551615, not 18446744073709551616"),
    ({"seed": -1}, "seed must be an integer from 0 to 18446744073709551615, not -1"),
    ({"seed": 1.0}, "seed must be an integer from 0 to 18446744073709551615, not 1.0"),
])
def test_the_api_checks_its_options_at_once(key_path, options, message):
    with pytest.raises(UsageError) as raised:
        score(iter(()), key_path, **options)  # raises before the first record is asked for
    assert str(raised.value) == message


def test_shard_files_are_named_by_number_alone(tmp_path):
    from trellisk_corpus.outputs import ShardStore
    from trellisk_corpus.records import failed
    from trellisk_corpus.settings import Settings

    store = ShardStore.open(str(tmp_path / "s"), {"format": 2}, Settings.create((2, 2)), resume=False)
    records = [failed(3, "../../evil", "x")]
    store.write(3, records)
    assert sorted(p.name for p in (tmp_path / "s.shards").iterdir()) == ["manifest.json", "shard-000003.json"]
    assert store.read(3) == records
    assert json.loads((tmp_path / "s.shards" / "manifest.json").read_text()) == {"format": 2}
    store.close()


def test_the_api_passes_ids_through_and_checks_them(key_path):
    records = list(score([[1, 2], [3], []], key_path, n_runs=0, ids=["a", ("b", 2), None]))
    assert [(r["index"], r["id"], r["error"]) for r in records] == [
        (0, "a", None), (1, ("b", 2), None), (2, None, "the sequence is empty")]
    with pytest.raises(UsageError, match="^ids has 1 items, fewer than the sequences$"):
        list(score([[1, 2], [3]], key_path, n_runs=0, ids=["a"]))


def test_the_default_shard_size_gives_every_worker_work():
    """At most 1,000 rows a shard; 64 shards (four tasks for each of 16 workers) whenever the rows allow."""
    from trellisk_corpus.settings import default_shard_size

    for rows in [1, 63, 64, 65, 2000, 63 * 1000, 64 * 1000, 64 * 1000 + 1, 10**7]:
        size = default_shard_size(rows)
        shards = -(-rows // size)
        assert 1 <= size <= 1000
        assert shards >= min(rows, 64) or size == 1000, rows
        assert size in (1, 1000) or -(-rows // (2 * size)) < 64, rows  # twice the size would make too few


def test_the_api_takes_every_option_that_applies_to_it():
    import inspect

    from trellisk_corpus.settings import Settings

    wanted = {Settings.name_of(option, "api") for option in Settings.options() if option.metadata["api"]}
    assert wanted <= set(inspect.signature(score).parameters)


@pytest.mark.parametrize("name", ["out.parquet", "out.jsonl", "out.csv"])
def test_locate_gives_the_earliest_cell_of_the_statistic(tmp_path, key_path, cli, name):
    import reference

    # Repeated tokens make windows tie: the earliest window, then the earliest shift, is the cell.
    sequences = make_corpus(count=9, low=4, high=14) + [np.full(8, 7), np.arange(3)]
    key = np.load(key_path)
    xi = [[float(np.float32(u)) for u in row] for row in key]
    source = write_input(tmp_path / "in.jsonl", sequences)
    out = tmp_path / name
    code, err = cli("score", source, "--key", key_path, "-o", out, "--window", 4, "--n-runs", 9, "--locate",
                    "--seed", 3)
    assert code == 1, err  # the last sequence is shorter than its window
    rows = read_output(out)
    assert list(rows[0]) == ["index", "length", "k", "n", "statistic", "start", "shift", "p_value", "n_runs",
                             "trials", "error"]
    for row, tokens in zip(rows[:-1], sequences):
        statistic, cell = reference.located_statistic(tokens.tolist(), ROWS, 4, xi, 0.0)
        assert row["statistic"] == statistic and (row["start"], row["shift"]) == cell
    assert (rows[-2]["start"], rows[-2]["shift"]) == (0, reference.located_statistic([7] * 4, ROWS, 4, xi, 0.0)[1][1])
    assert (rows[-1]["start"], rows[-1]["shift"], rows[-1]["statistic"]) == (None, None, None)
    # The API gives the same cells, and None for both without locate=True; the statistic and p-values are
    # the run's without locate.
    located = list(score(sequences, key_path, window=4, n_runs=9, seed=3, locate=True))
    plain = list(score(sequences, key_path, window=4, n_runs=9, seed=3))
    assert [(r["start"], r["shift"]) for r in located] == [(row["start"], row["shift"]) for row in rows]
    assert all(r["start"] is None and r["shift"] is None for r in plain)
    assert [dict(r, start=None, shift=None) for r in located] == plain
