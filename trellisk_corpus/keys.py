"""Keys: drawn with the law the p-value assumes, written owner-only, opened memory-mapped and never copied."""

import hashlib
import os
from typing import Optional

import numpy as np

from .errors import UsageError
from .files import atomic_write

# Rows drawn and written at a time, so that a large key never needs a second copy in memory.
_BLOCK_ENTRIES = 1 << 24


def draw_key_rows(rows: int, vocab_size: int, seed: Optional[int] = None):
    """Yields the key's rows in blocks: float32 multiples of 2^-24 in [0, 1), the law of the test's trials.

    The blocks joined are exactly np.random.default_rng(seed).random((rows, vocab_size), dtype=np.float32);
    without a seed the generator is seeded from the operating system.
    """
    rng = np.random.default_rng(seed)
    step = max(1, _BLOCK_ENTRIES // max(vocab_size, 1))
    for start in range(0, rows, step):
        yield rng.random((min(step, rows - start), vocab_size), dtype=np.float32)


def write_key(path: str, rows: int, vocab_size: int, *, seed: Optional[int] = None, force: bool = False) -> None:
    """Writes a fresh key as a plain .npy, readable and writable by its owner only.

    The file appears whole or not at all. An existing file is kept (FileExistsError) unless `force`.
    """
    if not force and os.path.lexists(path):
        raise FileExistsError(path)
    header = {"descr": np.lib.format.dtype_to_descr(np.dtype(np.float32)), "fortran_order": False,
              "shape": (rows, vocab_size)}
    with atomic_write(path, "wb", replace=force, permissions=0o600) as out:
        np.lib.format.write_array_header_1_0(out, header)
        for block in draw_key_rows(rows, vocab_size, seed):
            out.write(block.astype("<f4", copy=False).tobytes())


def load_key(path: str) -> np.ndarray:
    """Opens a key memory-mapped, read-only: a 2-D float16/32/64 array in native byte order.

    Pickled and object arrays are refused, and so is anything else that is not a plain 2-D float .npy.
    """
    try:
        key = np.load(path, mmap_mode="r", allow_pickle=False)
    except OSError as error:
        raise UsageError(f"cannot read key {path}: {error.strerror or error}") from None
    except ValueError:
        raise UsageError(f"key {path} is not a plain .npy array of numbers (pickled data and arrays of "
                         "objects are refused)") from None
    if not isinstance(key, np.ndarray):
        key.close()
        raise UsageError(f"key {path} is a .npz archive, not a .npy array")
    check_key(key, f"key {path}")
    return key


def check_key(key: np.ndarray, what: str = "the key") -> None:
    if key.ndim != 2 or key.dtype.kind != "f":
        raise UsageError(f"{what} holds a {key.ndim}-D array of {key.dtype}; expected a 2-D float array "
                         "(rows x vocabulary)")
    if not key.dtype.isnative:
        # The module reads only native floats in place; anything else would be converted entry by entry.
        raise UsageError(f"{what} is stored in non-native byte order; save it as native {key.dtype.name}")
    for size, part in zip(key.shape, ("rows", "columns")):
        if size == 0:
            raise UsageError(f"{what} has no {part} ({key.shape[0]} x {key.shape[1]}): nothing can be scored "
                             "against it")


def key_entry_problems(key: np.ndarray, what: str = "the key") -> Optional[str]:
    """A warning when the key holds entries that a key drawn as the p-value assumes never holds, else None.

    The test's keys are uniform in [0, 1); NaN and values outside that range make the statistic and the
    trials incomparable. Counted a block of rows at a time, so a memory-mapped key is never copied whole.
    """
    counts = {"NaN": 0, "below 0": 0, "1 or more": 0}
    step = max(1, _BLOCK_ENTRIES // max(key.shape[1], 1))
    for start in range(0, key.shape[0], step):
        block = np.asarray(key[start:start + step])
        nan = np.isnan(block)
        counts["NaN"] += int(np.count_nonzero(nan))
        with np.errstate(invalid="ignore"):
            counts["below 0"] += int(np.count_nonzero(block < 0))
            counts["1 or more"] += int(np.count_nonzero(block >= 1))
    found = [f"{count:,} {kind}" for kind, count in counts.items() if count]
    if not found:
        return None
    total = sum(counts.values())
    return (f"{what} holds {total:,} entr{'y' if total == 1 else 'ies'} outside [0, 1) ({', '.join(found)}), which "
            "a key drawn as the p-value assumes never holds: its p-values are not valid (draw keys with "
            "trellisk keygen)")


def file_digest(path: str) -> str:
    """SHA-256 of a file's bytes, read in pieces."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()
