"""What OUTPUT holds: nulls where a row has no value, strict JSON, ids of any width, and the run's provenance."""

import csv
import hashlib
import json

import numpy as np
import pytest

from corpus_support import VOCAB, make_corpus, read_output, write_input
from trellisk_corpus import __version__


def strict_lines(path):
    """JSON Lines read as a strict reader does: Infinity and NaN are refused."""
    def refuse(constant):
        raise ValueError(f"not JSON: {constant}")

    with open(path) as f:
        return [json.loads(line, parse_constant=refuse) for line in f]


def test_error_is_null_and_numbers_are_empty_where_a_row_has_none(tmp_path, key_path, cli):
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    source = tmp_path / "in.jsonl"
    source.write_text('{"tokens": [1, 2, 3]}\n{"tokens": []}\n')
    for name in ("out.parquet", "out.jsonl", "out.csv"):
        assert cli("score", source, "--key", key_path, "-o", tmp_path / name, "--n-runs", 9)[0] == 1
    table = pq.read_table(tmp_path / "out.parquet")
    assert pc.is_null(table["error"]).to_pylist() == [True, False]
    assert [row["error"] for row in strict_lines(tmp_path / "out.jsonl")] == [None, "the sequence is empty"]
    with open(tmp_path / "out.csv", newline="") as f:
        header, scored, failed = list(csv.reader(f))
    assert header == ["index", "length", "k", "n", "statistic", "p_value", "n_runs", "trials", "error"]
    assert scored[-1] == "" and all(scored[:-1])
    assert failed == ["1", "", "", "", "", "", "", "", "the sequence is empty"]


def test_non_finite_statistics_are_strict_json(tmp_path, cli):
    # Every entry 1 makes every pairing impossible; the gap cost then decides the statistic.
    np.save(tmp_path / "ones.npy", np.ones((2, 10), dtype=np.float32))
    source = tmp_path / "in.jsonl"
    source.write_text('{"tokens": [1, 2]}\n')
    seen = {}
    for gamma in ("inf", "nan", "-inf"):
        out = tmp_path / f"{gamma}.jsonl"
        code, err = cli("score", source, "--key", tmp_path / "ones.npy", "-o", out, "--n-runs", 0, f"--gamma={gamma}")
        assert code == 0, err
        seen[gamma] = strict_lines(out)[0]["statistic"]
    assert seen == {"inf": "Infinity", "nan": "NaN", "-inf": "-Infinity"}


@pytest.mark.parametrize("ids, kind", [
    ([1, -5, 2**63 - 1], "int64"),
    ([1, 2**63, 2**64 - 1], "uint64"),
    ([-1, 2**63], "string"),
    ([1, 2**64], "string"),
    ([1, "a"], "string"),
])
def test_ids_of_any_width_are_kept(tmp_path, key_path, cli, ids, kind):
    import pyarrow.parquet as pq

    source = write_input(tmp_path / "in.jsonl", make_corpus(count=len(ids)), ids)
    for name in ("out.parquet", "out.jsonl", "out.csv"):
        code, err = cli("score", source, "--key", key_path, "-o", tmp_path / name, "--n-runs", 0)
        assert code == 0, err
    table = pq.read_table(tmp_path / "out.parquet")
    assert str(table.schema.field("id").type) == kind
    assert table["id"].to_pylist() == (ids if kind != "string" else [str(i) for i in ids])
    assert [row["id"] for row in read_output(tmp_path / "out.jsonl")] == ids
    assert [row["id"] for row in read_output(tmp_path / "out.csv")] == [str(i) for i in ids]


def test_a_parquet_uint64_id_column_stays_uint64(tmp_path, key_path, cli):
    import pyarrow as pa
    import pyarrow.parquet as pq

    ids = [0, 2**64 - 1, 2**63]
    pq.write_table(pa.table({"tokens": pa.array([[1, 2], [3], [4, 5]]), "id": pa.array(ids, pa.uint64())}),
                   tmp_path / "in.parquet")
    assert cli("score", tmp_path / "in.parquet", "--key", key_path, "-o", tmp_path / "out.parquet")[0] == 0
    table = pq.read_table(tmp_path / "out.parquet")
    assert (str(table.schema.field("id").type), table["id"].to_pylist()) == ("uint64", ids)


def test_the_output_says_what_made_it(tmp_path, key_path, cli):
    import pyarrow.parquet as pq

    source = write_input(tmp_path / "in.jsonl", make_corpus(count=6))
    expected = {
        "trellisk_corpus": __version__,
        "input": {"sha256": hashlib.sha256(open(source, "rb").read()).hexdigest(), "rows": 6},
        "key": {"sha256": hashlib.sha256(open(key_path, "rb").read()).hexdigest(), "shape": [16, VOCAB]},
        "options": {"n": 5, "window": 3, "gamma": "0.0", "n_runs": 9, "stop_after": 2, "field": "tokens",
                    "id_field": "id", "max_line_bytes": 32 << 20, "seed": 2**64 - 1, "locate": False,
                    "text_field": None, "tokenizer": None, "special_tokens": False, "shard_size": 1},
    }
    options = ["--rows", 5, "--window", 3, "--n-runs", 9, "--stop-after", 2, "--seed", 2**64 - 1]
    for name in ("out.parquet", "out.jsonl", "out.csv"):
        assert cli("score", source, "--key", key_path, "-o", tmp_path / name, *options)[0] == 0
    metadata = pq.read_schema(tmp_path / "out.parquet").metadata
    assert json.loads(metadata[b"trellisk"]) == expected
    for name in ("out.jsonl", "out.csv"):
        assert json.loads((tmp_path / f"{name}.provenance.json").read_text()) == expected
    assert not (tmp_path / "out.parquet.provenance.json").exists()
