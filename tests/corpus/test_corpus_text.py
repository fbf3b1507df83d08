"""Texts scored through a local tokenizer.json, trained here from a small text: the same rows as their ids."""

import json
import os

import numpy as np
import pytest

import trellisk
from corpus_support import TEXT, child_env, command, encoded, read_output, write_input, write_texts
from trellisk_corpus import UsageError, score

LINES = TEXT.splitlines()


@pytest.mark.parametrize("name", ["in.jsonl", "in.parquet"])
@pytest.mark.parametrize("special_tokens", [False, True])
def test_texts_score_as_the_ids_their_tokenizer_gives(tmp_path, key_path, tokenizer_path, cli, name,
                                                      special_tokens):
    ids = [f"line-{i}" for i in range(len(LINES))]
    source = write_texts(tmp_path / name, LINES, ids)
    options = ["--n-runs", 0, "--window", 6, "--rows", 7, "--shard-size", 3]
    flags = ["--special-tokens"] if special_tokens else []
    code, err = cli("score", source, "--key", key_path, "-o", tmp_path / "text.jsonl", "--text-field", "text",
                    "--tokenizer", tokenizer_path, *flags, *options)
    assert code == 0, err
    sequences = encoded(tokenizer_path, LINES, special_tokens)
    assert all((s[0], s[-1]) == (1, 2) for s in sequences) == special_tokens  # [CLS] ... [SEP]
    id_source = write_input(tmp_path / "ids.jsonl", sequences, ids)
    assert cli("score", id_source, "--key", key_path, "-o", tmp_path / "ids-out.jsonl", *options)[0] == 0
    rows = read_output(tmp_path / "text.jsonl")
    assert rows == read_output(tmp_path / "ids-out.jsonl")
    key = np.load(key_path)
    for row, tokens in zip(rows, sequences):
        assert row["length"] == len(tokens)
        assert row["statistic"].hex() == trellisk.detect(tokens, 7, 6, key, 0.0).hex()


def test_the_api_takes_texts_with_a_tokenizer(key_path, tokenizer_path):
    texts = LINES[:4] + [[1, 2, 3], ""]
    records = list(score(texts, key_path, tokenizer=tokenizer_path, n_runs=0, window=3))
    key = np.load(key_path)
    for record, tokens in zip(records, encoded(tokenizer_path, LINES[:4])):
        assert record["error"] is None
        assert record["statistic"].hex() == trellisk.detect(tokens, key.shape[0], 3, key, 0.0).hex()
    assert [r["error"] for r in records[4:]] == [
        "the sequence is a list, not a text (a str, as tokenizer= reads)", "the sequence is empty"]
    with_special = list(score(LINES[:2], key_path, tokenizer=tokenizer_path, special_tokens=True, n_runs=0))
    assert [r["length"] for r in with_special] == [len(s) + 2 for s in encoded(tokenizer_path, LINES[:2])]
    for options, message in [
        ({"tokenizer": "no/such/tokenizer.json"},
         "tokenizer no/such/tokenizer.json: no such file (a local tokenizer.json; nothing is downloaded)"),
        ({"special_tokens": True}, "special_tokens is for texts, made token ids by tokenizer"),
        ({"tokenizer": tokenizer_path, "special_tokens": 1}, "special_tokens must be True or False, not 1"),
    ]:
        with pytest.raises(UsageError) as raised:
            score(LINES, key_path, **options)
        assert str(raised.value) == message


def test_ids_beyond_the_key_name_the_key_and_the_tokenizer(tmp_path, tokenizer_path, cli):
    from trellisk_corpus.keys import write_key

    narrow = str(tmp_path / "narrow.npy")
    write_key(narrow, 4, 40, seed=2)
    texts = LINES * 2 + ["a"]  # a letter of the alphabet the merges start from has a low id
    source = write_texts(tmp_path / "in.jsonl", texts)
    code, err = cli("score", source, "--key", narrow, "-o", tmp_path / "out.jsonl", "--text-field", "text",
                    "--tokenizer", tokenizer_path, "--n-runs", 0, "-q")
    sequences = encoded(tokenizer_path, texts)
    beyond = [int(np.flatnonzero(s >= 40)[0]) if (s >= 40).any() else None for s in sequences]
    assert beyond[-1] is None and sum(b is not None for b in beyond) >= 10
    rows = read_output(tmp_path / "out.jsonl")
    for row, tokens, position in zip(rows, sequences, beyond):
        if position is None:
            assert row["error"] is None
        else:
            assert row["error"] == f"token {position} is {tokens[position]}, outside the key's vocabulary 0 .. 39"
    from tokenizers import Tokenizer

    size = Tokenizer.from_file(tokenizer_path).get_vocab_size(with_added_tokens=True)
    failed = sum(b is not None for b in beyond)
    assert code == 1
    assert err.splitlines()[0] == (
        f"trellisk score: {failed} rows hold token ids outside the key's vocabulary 0 .. 39: the key {narrow} "
        f"(40 ids) and the tokenizer {tokenizer_path} ({size} ids) do not belong together")


def test_rows_whose_text_is_no_string_are_error_rows(tmp_path, key_path, tokenizer_path, cli):
    import pyarrow as pa
    import pyarrow.parquet as pq

    source = tmp_path / "in.jsonl"
    source.write_text('{"text": "the key"}\n{"text": [1, 2]}\n{"text": null}\n{"tokens": [1]}\n')
    pq.write_table(pa.table({"text": pa.array(["the key", None], type=pa.string())}), tmp_path / "in.parquet")
    want = {"in.jsonl": [None, "field 'text' is a list, not a string", "field 'text' is null, not a string",
                         "the object has no field 'text'"],
            "in.parquet": [None, "column 'text' is null"]}
    for name, errors in want.items():
        out = tmp_path / f"{name}.out.jsonl"
        code, _ = cli("score", tmp_path / name, "--key", key_path, "-o", out, "--text-field", "text",
                      "--tokenizer", tokenizer_path, "--n-runs", 0, "-q")
        assert code == 1
        assert [row["error"] for row in read_output(out)] == errors


def test_what_is_refused(tmp_path, key_path, tokenizer_path, cli):
    os.chdir(tmp_path)
    write_texts("in.jsonl", LINES)
    import pyarrow as pa
    import pyarrow.parquet as pq

    pq.write_table(pa.table({"tokens": pa.array([1, 2, 3], type=pa.int64())}), "tokens.parquet")
    np.save("in.npy", np.zeros((2, 3), dtype=np.int64))
    (tmp_path / "not-a-tokenizer.json").write_text('{"model": "nothing"}')
    tok = os.path.basename(tokenizer_path)
    errors = [
        (["in.jsonl", "--text-field", "text"],
         "--text-field needs --tokenizer, the tokenizer.json that makes its texts token ids"),
        (["in.jsonl", "--tokenizer", tok], "--tokenizer needs --text-field, the field or column of the texts"),
        (["in.jsonl", "--special-tokens"], "--special-tokens is for texts, made token ids by --tokenizer"),
        # A hub's name is no file here, and nothing looks it up.
        (["in.jsonl", "--text-field", "text", "--tokenizer", "bert-base-uncased"],
         "--tokenizer bert-base-uncased: no such file (a local tokenizer.json; nothing is downloaded)"),
        (["in.jsonl", "--text-field", "text", "--tokenizer", "."],
         "--tokenizer .: no such file (a local tokenizer.json; nothing is downloaded)"),
        (["in.jsonl", "--text-field", "words", "--tokenizer", tok],
         "no row of in.jsonl has the field 'words' (--text-field); the rows have the fields 'text'"),
        (["in.jsonl", "--field", "text", "--text-field", "text", "--tokenizer", tok],
         "--field and --text-field both name what to score: give one of them"),
        (["in.npy", "--text-field", "text", "--tokenizer", tok],
         "--text-field is for JSON Lines and Parquet inputs; in.npy is a .npy of tokens alone"),
        (["tokens.parquet", "--text-field", "tokens", "--tokenizer", tok],
         "column 'tokens' of tokens.parquet holds int64, not strings (--text-field)"),
        (["tokens.parquet", "--text-field", "text", "--tokenizer", tok],
         "input tokens.parquet has no column 'text' (--text-field); its columns are 'tokens'"),
    ]
    for argv, message in errors:
        assert cli("score", *argv, "--key", key_path, "-o", "out.jsonl") == (
            2, f"trellisk score: error: {message}\n"), argv
    code, err = cli("score", "in.jsonl", "--key", key_path, "-o", "out.jsonl", "--text-field", "text",
                    "--tokenizer", "not-a-tokenizer.json")
    assert code == 2
    assert err.startswith("trellisk score: error: --tokenizer not-a-tokenizer.json is not a tokenizer.json that "
                          "the tokenizers library reads (")
    assert not os.path.exists("out.jsonl") and not os.path.exists("out.jsonl.shards")


def test_what_to_install_for_texts(tmp_path, key_path, tokenizer_path):
    # A package that fails to import stands in for one that is not installed.
    (tmp_path / "hide" / "tokenizers").mkdir(parents=True)
    (tmp_path / "hide" / "tokenizers" / "__init__.py").write_text("raise ImportError('hidden by the test')\n")
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "hide"), env["PYTHONPATH"]])
    source = write_texts(tmp_path / "in.jsonl", LINES)
    result = command("score", source, "--key", key_path, "-o", tmp_path / "out.jsonl", "--text-field", "text",
                     "--tokenizer", tokenizer_path, env=env)
    assert (result.returncode, result.stderr) == (
        2, "trellisk score: error: reading texts needs the tokenizers library, which is not installed (pip install "
           "'tokenizers<1', or the extra trellisk[text])\n")


def test_the_output_records_the_tokenizers_content(tmp_path, key_path, tokenizer_path, cli):
    import hashlib

    source = write_texts(tmp_path / "in.jsonl", LINES)
    out = tmp_path / "out.jsonl"
    assert cli("score", source, "--key", key_path, "-o", out, "--text-field", "text", "--tokenizer", tokenizer_path,
               "--n-runs", 0)[0] == 0
    digest = hashlib.sha256(open(tokenizer_path, "rb").read()).hexdigest()
    options = json.loads((tmp_path / "out.jsonl.provenance.json").read_text())["options"]
    assert (options["text_field"], options["tokenizer"], options["special_tokens"]) == (
        "text", f"sha256:{digest}", False)
