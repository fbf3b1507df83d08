"""Texts in: a local tokenizer.json makes them token ids, through the tokenizers library (the extra [text]).

Nothing is ever downloaded. The tokenizer is a file on this machine, read with Tokenizer.from_file; a
name that is no file here (a hub name, say) is refused as a missing file, and never looked up.
"""

import os
from typing import Any, List, Optional

import numpy as np

from .errors import UsageError

TEXT_NEEDS = ("the tokenizers library, which is not installed (pip install 'tokenizers<1', or the extra "
              "trellisk[text])")


class TextTokenizer:
    """A tokenizer.json read once; encode() makes a batch of texts token ids.

    special_tokens: whether the tokenizer adds the special tokens it puts around a text ([CLS] and
    [SEP], a BOS token); left out by default, since the text that was generated holds none of them.
    """

    def __init__(self, path: str, special_tokens: bool = False, what: str = "--tokenizer"):
        self.path, self.special_tokens = path, special_tokens
        if not os.path.isfile(path):
            raise UsageError(f"{what} {path}: no such file (a local tokenizer.json; nothing is downloaded)")
        try:
            from tokenizers import Tokenizer
        except ImportError:
            raise UsageError(f"reading texts needs {TEXT_NEEDS}") from None
        try:
            self.tokenizer: Any = Tokenizer.from_file(path)
        except OSError as error:
            raise UsageError(f"cannot read {what} {path}: {error.strerror or error}") from None
        except Exception as error:  # the library raises its own kinds for a file it cannot parse
            raise UsageError(f"{what} {path} is not a tokenizer.json that the tokenizers library reads "
                             f"({_first_line(error)})") from None
        # Every id the tokenizer gives, added tokens included.
        self.vocab_size = int(self.tokenizer.get_vocab_size(with_added_tokens=True))

    def encode(self, texts: List[str]) -> List[np.ndarray]:
        """The token ids of each text, as int64 arrays."""
        encodings = self.tokenizer.encode_batch(texts, add_special_tokens=self.special_tokens)
        return [np.array(encoding.ids, dtype=np.int64) for encoding in encodings]


def open_tokenizer(path: Optional[str], special_tokens: bool, what: str = "--tokenizer") -> Optional[TextTokenizer]:
    return None if path is None else TextTokenizer(path, special_tokens, what)


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__
