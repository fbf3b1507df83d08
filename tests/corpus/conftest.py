"""Fixtures of the corpus tests: a small key on disk, and the command run in this process."""

import pytest

from corpus_support import ROWS, VOCAB, train_tokenizer
from trellisk_corpus.cli import main
from trellisk_corpus.keys import write_key


@pytest.fixture
def key_path(tmp_path):
    path = str(tmp_path / "key.npy")
    write_key(path, ROWS, VOCAB, seed=5)
    return path


@pytest.fixture
def cli(capsys):
    """Runs the command in this process: returns (exit status, standard error)."""
    def run(*argv):
        code = main([str(a) for a in argv])
        return code, capsys.readouterr().err
    return run


@pytest.fixture
def tokenizer_path(tmp_path):
    """A tokenizer.json trained on the spot from a small text, with fewer ids than the key has columns."""
    pytest.importorskip("tokenizers")
    return train_tokenizer(tmp_path / "tokenizer.json")
