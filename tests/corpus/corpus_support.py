"""Helpers of the corpus tests: a small corpus, inputs written in every format, outputs read back."""

import gzip
import json
import os
import subprocess
import sys

import numpy as np

import trellisk_corpus

ROWS, VOCAB = 16, 300
SANITIZED = bool(os.environ.get("TRELLISK_SANITIZED"))
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(trellisk_corpus.__file__)))


# A small text to train tokenizers on, and lines of it to score.
TEXT = """\
A sequence that follows its key pairs most of its tokens with rows of the key.
The statistic is the cheapest alignment of a window of tokens with the rows of the key.
Pairing a token with a row costs the logarithm of one less the row's entry for that token.
Leaving a token or a row unpaired costs the gap, and lower values mean a closer alignment.
The permutation test scores the same tokens against many keys drawn at random.
Its p-value counts the trials that score at or below the statistic of the real key.
A long document may hold a short passage that follows the key amid text that does not.
The window that was found starts at one token, and its alignment at one row of the key.
"""


def train_tokenizer(path, vocab_size=200, text=TEXT):
    """Trains a small BPE tokenizer on `text` and saves its tokenizer.json at `path`. Its post-processor
    puts [CLS] (id 1) before a text and [SEP] (id 2) after it."""
    from tokenizers import Tokenizer, models, pre_tokenizers, processors, trainers

    tokenizer = Tokenizer(models.BPE(unk_token="[UNK]"))
    tokenizer.pre_tokenizer = pre_tokenizers.Whitespace()
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, special_tokens=["[UNK]", "[CLS]", "[SEP]"],
                                  show_progress=False)
    tokenizer.train_from_iterator(text.splitlines(), trainer=trainer)
    tokenizer.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]", special_tokens=[("[CLS]", 1), ("[SEP]", 2)])
    tokenizer.save(str(path))
    return str(path)


def encoded(tokenizer_path, texts, special_tokens=False):
    """The token ids that the tokenizer.json at `tokenizer_path` gives each text, as int64 arrays."""
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(tokenizer_path)
    return [np.array(tokenizer.encode(text, add_special_tokens=special_tokens).ids, dtype=np.int64)
            for text in texts]


def write_texts(path, texts, ids=None):
    """Writes texts (and ids) to `path`: a string column of Parquet, or field "text" of JSON Lines."""
    path = str(path)
    if path.endswith(".parquet"):
        import pyarrow as pa
        import pyarrow.parquet as pq

        columns = {"text": pa.array(texts, type=pa.string())}
        if ids is not None:
            columns["id"] = pa.array(ids)
        pq.write_table(pa.table(columns), path, row_group_size=3)
    else:
        with open(path, "w") as f:
            for i, text in enumerate(texts):
                f.write(json.dumps({"text": text} if ids is None else {"id": ids[i], "text": text}) + "\n")
    return path


def make_corpus(count=23, seed=1, low=4, high=30):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, VOCAB, int(rng.integers(low, high))) for _ in range(count)]


def write_input(path, sequences, ids=None):
    """Writes the sequences to `path` in the format its name says."""
    path = str(path)
    if path.endswith(".npy"):
        np.save(path, np.array(sequences))
    elif path.endswith(".parquet"):
        import pyarrow as pa
        import pyarrow.parquet as pq

        columns = {"tokens": pa.array([s.tolist() for s in sequences], type=pa.list_(pa.int32()))}
        if ids is not None:
            columns["id"] = pa.array(ids)
        pq.write_table(pa.table(columns), path, row_group_size=7)  # several row groups
    else:
        lines = "".join(json.dumps({"tokens": s.tolist()} if ids is None else {"id": i, "tokens": s.tolist()}) + "\n"
                        for i, s in zip(ids or [None] * len(sequences), sequences))
        if path.endswith(".gz"):
            with gzip.open(path, "wt") as f:
                f.write(lines)
        else:
            with open(path, "w") as f:
                f.write(lines)
    return path


def read_output(path):
    """The rows of an output file as dicts, numbers as numbers and missing values as None."""
    path = str(path)
    if path.endswith(".parquet"):
        import pyarrow.parquet as pq

        return pq.read_table(path).to_pylist()
    if path.endswith(".csv"):
        import csv

        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
        numbers = {"index": int, "length": int, "k": int, "n": int, "n_runs": int, "trials": int, "start": int,
                   "shift": int, "statistic": float, "p_value": float}
        return [{name: None if value == "" else numbers[name](value) if name in numbers else value
                 for name, value in row.items()} for row in rows]
    with open(path) as f:
        return [json.loads(line) for line in f]


def read_shard(path):
    """The records of one shard file."""
    from trellisk_corpus.records import COLUMNS

    with open(path) as f:
        return [dict(zip(COLUMNS, row)) for row in json.load(f)]


def child_env(**settings):
    """The environment of a child process that imports the same trellisk_corpus as these tests."""
    env = dict(os.environ, **settings)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [PACKAGE_ROOT, env.get("PYTHONPATH")]))
    return env


def command(*argv, env=None, **options):
    """Runs the command in a child process (python -m trellisk_corpus)."""
    return subprocess.run([sys.executable, "-m", "trellisk_corpus", *map(str, argv)], capture_output=True,
                          text=True, env=env or child_env(), **options)


def interrupted(script, *args, after=0.3):
    """Runs a Python script in a child and sends it SIGINT `after` seconds once it has printed "working":
    returns (the monotonic time of the signal, the rest of its standard output, its standard error, its
    exit status)."""
    import signal
    import time

    child = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        assert child.stdout.readline() == "working\n", child.stderr.read()
        time.sleep(after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    return sent, out, err, child.returncode
