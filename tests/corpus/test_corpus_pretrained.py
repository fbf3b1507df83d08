"""Texts through the tokenizers of real models, whose tokenizer.json is fetched from the Hugging Face Hub.

The command itself never downloads: the test fetches the file (into the hub's usual cache) and passes its
path, as a user does. Where the hub cannot be reached, or does not serve the model, the test is skipped.
"""

import numpy as np
import pytest

import trellisk
from corpus_support import encoded, read_output, write_texts
from trellisk_corpus.keys import write_key

# Text that a byte-level or WordPiece tokenizer splits in its own ways: accents, a dash, CJK, an emoji,
# runs of spaces, and a letter outside the Basic Multilingual Plane.
TEXTS = [
    "Naïve café owners — and their crème brûlée.",
    "東京の天気は晴れです 🙂",
    "  two leading spaces,   three inside, and a tab\there.",
    "𝔘𝔫𝔦𝔠𝔬𝔡𝔢 letters beyond the first plane.",
    "A sequence that follows its key pairs most of its tokens with rows of the key.",
]
KEY_COLUMNS = 50_272  # GPT-2's vocabulary padded to a multiple of 16, as models' embeddings often are


def hub_tokenizer(model):
    hub = pytest.importorskip("huggingface_hub")
    pytest.importorskip("tokenizers")
    try:
        return hub.hf_hub_download(model, "tokenizer.json")
    except Exception as error:  # unreachable, or not served here: nothing of this package is at fault
        pytest.skip(f"{model}'s tokenizer.json is not available from the Hugging Face Hub here: "
                    f"{type(error).__name__}")


@pytest.mark.parametrize("model, ids, special", [
    ("openai-community/gpt2", 50_257, None),          # byte-level BPE, adds no special tokens
    ("google-bert/bert-base-uncased", 30_522, (101, 102)),  # WordPiece; [CLS] ... [SEP] when asked
])
@pytest.mark.parametrize("name", ["in.jsonl", "in.parquet"])
@pytest.mark.parametrize("special_tokens", [False, True])
def test_texts_score_as_a_pretrained_tokenizer_encodes_them(tmp_path, cli, model, ids, special, name,
                                                            special_tokens):
    tokenizer = hub_tokenizer(model)
    from tokenizers import Tokenizer

    assert Tokenizer.from_file(tokenizer).get_vocab_size(with_added_tokens=True) == ids
    key_path = str(tmp_path / "key.npy")
    write_key(key_path, 8, KEY_COLUMNS, seed=3)
    source = write_texts(tmp_path / name, TEXTS)
    flags = ["--special-tokens"] if special_tokens else []
    out = tmp_path / "out.jsonl"
    code, err = cli("score", source, "--key", key_path, "-o", out, "--text-field", "text", "--tokenizer",
                    tokenizer, *flags, "--n-runs", 0, "--window", 4, "-q")
    assert (code, err) == (0, "")
    sequences = encoded(tokenizer, TEXTS, special_tokens)
    if special is not None:
        assert all((s[0], s[-1]) == special for s in sequences) == special_tokens
    key = np.load(key_path)
    rows = read_output(out)
    assert [row["length"] for row in rows] == [len(s) for s in sequences]
    for row, tokens in zip(rows, sequences):
        assert row["error"] is None
        assert row["statistic"].hex() == trellisk.detect(tokens, 8, 4, key, 0.0).hex()
