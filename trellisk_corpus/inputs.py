"""Readers of the input formats: JSON Lines (optionally gzipped), Parquet and NumPy, read a shard at a time.

A reader yields rows (id, tokens, error): what a row holds is checked here only as far as its format
goes (valid JSON, the field present, a list of integers); the checks against the key and the window
come with the scoring. Parquet and NumPy inputs are read in batches, never whole into memory.
"""

import gzip
import hashlib
import json
import zlib
from typing import AbstractSet, Any, Callable, Iterable, Iterator, List, Optional, Tuple

import numpy as np

from .errors import UsageError
from .keys import file_digest
from .rows import Row, tokens_from_list, tokens_from_value

FORMATS = {".jsonl": "jsonl", ".jsonl.gz": "jsonl", ".parquet": "parquet", ".npy": "npy"}
PARQUET_NEEDS = "pyarrow, which is not installed (pip install pyarrow, or the extra trellisk[parquet])"

Shard = Tuple[int, int, List[Row]]  # (shard number, index of its first row, its rows)


def format_of(path: str, formats: Iterable[str]) -> Optional[str]:
    name = path.lower()
    for ending in sorted(formats, key=len, reverse=True):
        if name.endswith(ending):
            return ending
    return None


def _unreadable(what: str, path: str, error: OSError) -> UsageError:
    return UsageError(f"cannot read {what} {path}: {error.strerror or error}")


class Source:
    """An input: its row count (None when unknown), a digest of its content, and its rows by shard."""

    rows: Optional[int] = None
    digest = ""
    # Whether outputs get an `id` column: "never", "column" (the input has the column) or "any"
    # (when at least one row carried an id).
    ids = "never"

    def _rows(self, wanted: Callable[[int], bool]) -> Iterator[Optional[Row]]:
        """Every row in order; None stands in for a row that `wanted` declines, which is not parsed."""
        raise NotImplementedError

    def shards(self, shard_size: int, skip: AbstractSet[int] = frozenset()) -> Iterator[Shard]:
        """The shards of `shard_size` consecutive rows, apart from the shard numbers in `skip`."""
        rows: List[Row] = []
        number = 0
        for index, row in enumerate(self._rows(lambda i: i // shard_size not in skip)):
            if index // shard_size != number:
                if rows:
                    yield number, number * shard_size, rows
                rows, number = [], index // shard_size
            if row is not None:
                rows.append(row)
        if rows:
            yield number, number * shard_size, rows


class JsonLines(Source):
    """One JSON object a line; every line is a row, an empty one included (it gets an error)."""

    ids = "any"

    def __init__(self, path: str, field: str, id_field: str, vocab_size: int):
        self.path, self.field, self.id_field, self.vocab_size = path, field, id_field, vocab_size
        self.zipped = path.lower().endswith(".gz")
        digest = hashlib.sha256()
        newlines, last = 0, b"\n"
        try:
            with open(path, "rb") as raw:
                for piece in iter(lambda: raw.read(1 << 20), b""):
                    digest.update(piece)
                    if not self.zipped:
                        newlines += piece.count(b"\n")
                        last = piece[-1:]
            if self.zipped:
                with gzip.open(path, "rb") as unzipped:
                    for piece in iter(lambda: unzipped.read(1 << 20), b""):
                        newlines += piece.count(b"\n")
                        last = piece[-1:]
        except (EOFError, zlib.error, gzip.BadGzipFile) as error:
            raise UsageError(f"input {path} is not a complete gzip file ({error})") from None
        except OSError as error:
            raise _unreadable("input", path, error) from None
        self.digest = digest.hexdigest()
        self.rows = newlines + (last != b"\n")

    def _rows(self, wanted):
        opener = gzip.open if self.zipped else open
        with opener(self.path, "rb") as lines:
            for index, line in enumerate(lines):
                yield self.parse(line) if wanted(index) else None

    def parse(self, line: bytes) -> Row:
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError as error:
            return None, None, f"the line is not valid UTF-8 (byte {error.start + 1})"
        if not text.strip():
            return None, None, "the line is empty"
        try:
            value = json.loads(text.rstrip("\r\n"))
        except ValueError as error:
            reason = getattr(error, "msg", str(error))
            column = getattr(error, "colno", None)
            return None, None, f"the line is not valid JSON: {reason}" + (f" at column {column}" if column else "")
        if not isinstance(value, dict):
            return None, None, "the line is not a JSON object"
        id_ = value.get(self.id_field)
        if id_ is not None and (isinstance(id_, bool) or not isinstance(id_, (str, int))):
            return None, None, f"field '{self.id_field}' is neither a string nor an integer"
        if self.field not in value:
            return id_, None, f"the object has no field '{self.field}'"
        tokens, problem = tokens_from_list(value[self.field], self.vocab_size, f"field '{self.field}'")
        return id_, tokens, problem


class Parquet(Source):
    """A column of lists of integers, and an optional id column of strings or integers."""

    def __init__(self, path: str, field: str, id_field: str, vocab_size: int):
        try:
            import pyarrow as pa
            import pyarrow.parquet as pq
        except ImportError:
            raise UsageError(f"reading {path} needs {PARQUET_NEEDS}") from None
        self.path, self.field, self.pa = path, field, pa
        try:
            self.file = pq.ParquetFile(path)
            self.digest = file_digest(path)
        except OSError as error:
            if isinstance(error, (FileNotFoundError, PermissionError, IsADirectoryError)):
                raise _unreadable("input", path, error) from None
            raise UsageError(f"input {path} is not a readable Parquet file ({error})") from None
        except pa.ArrowException as error:
            raise UsageError(f"input {path} is not a readable Parquet file ({error})") from None
        schema = self.file.schema_arrow
        if field not in schema.names:
            raise UsageError(f"input {path} has no column '{field}'")
        kind = schema.field(field).type
        listed = pa.types.is_list(kind) or pa.types.is_large_list(kind) or pa.types.is_fixed_size_list(kind)
        if not listed or not pa.types.is_integer(kind.value_type):
            raise UsageError(f"column '{field}' of {path} holds {kind}, not lists of integers")
        self.columns = [field]
        if id_field in schema.names and id_field != field:
            id_kind = schema.field(id_field).type
            if not (pa.types.is_string(id_kind) or pa.types.is_large_string(id_kind)
                    or pa.types.is_integer(id_kind)):
                raise UsageError(f"column '{id_field}' of {path} holds {id_kind}, not strings or integers "
                                 "(choose the id column with --id-field)")
            self.columns.append(id_field)
            self.ids = "column"
        self.rows = self.file.metadata.num_rows

    def _rows(self, wanted):
        index = 0
        for batch in self.file.iter_batches(batch_size=4096, columns=self.columns):
            count = batch.num_rows
            if not any(wanted(i) for i in range(index, index + count)):
                yield from (None for _ in range(count))
                index += count
                continue
            lists = batch.column(0)
            ids = batch.column(1).to_pylist() if len(self.columns) > 1 else [None] * count
            if self.pa.types.is_fixed_size_list(lists.type):
                size = lists.type.list_size
                offsets = (lists.offset + np.arange(count + 1)) * size
            else:
                offsets = lists.offsets.to_numpy()
            values = lists.values
            valid = values.is_valid().to_numpy(zero_copy_only=False) if values.null_count else None
            values = values.to_numpy(zero_copy_only=False) if valid is None else \
                values.fill_null(0).to_numpy(zero_copy_only=False)
            absent = lists.is_null().to_numpy(zero_copy_only=False)
            for row in range(count):
                if not wanted(index + row):
                    yield None
                elif absent[row]:
                    yield ids[row], None, f"column '{self.field}' is null"
                else:
                    begin, end = offsets[row], offsets[row + 1]
                    if valid is not None and not valid[begin:end].all():
                        position = int(np.flatnonzero(~valid[begin:end])[0])
                        yield ids[row], None, f"token {position} is null"
                    else:
                        yield ids[row], values[begin:end], None
            index += count


class NumpyRows(Source):
    """A 2-D integer .npy, one sequence a row, memory-mapped."""

    def __init__(self, path: str):
        try:
            self.array = np.load(path, mmap_mode="r", allow_pickle=False)
            self.digest = file_digest(path)
        except OSError as error:
            raise _unreadable("input", path, error) from None
        except ValueError:
            raise UsageError(f"input {path} is not a plain .npy array of numbers (pickled data and arrays of "
                             "objects are refused)") from None
        if not isinstance(self.array, np.ndarray) or self.array.ndim != 2 or self.array.dtype.kind not in "iu":
            what = f"a {self.array.ndim}-D array of {self.array.dtype}" if isinstance(self.array, np.ndarray) \
                else "a .npz archive"
            raise UsageError(f"input {path} holds {what}; expected a 2-D integer array, one sequence a row")
        self.rows = self.array.shape[0]

    def _rows(self, wanted):
        block_rows = max(1, (1 << 22) // max(1, self.array.shape[1]))
        for start in range(0, self.rows, block_rows):
            block = None
            for index in range(start, min(start + block_rows, self.rows)):
                if not wanted(index):
                    yield None
                    continue
                if block is None:  # copied out of the map a block at a time, in native byte order
                    block = np.array(self.array[start:start + block_rows], dtype=self.array.dtype.newbyteorder("="))
                yield None, block[index - start], None


class Sequences(Source):
    """The Python API's input: any iterable of token sequences (arrays, lists, tuples)."""

    def __init__(self, sequences: Iterable[Any], vocab_size: int):
        self.sequences, self.vocab_size = sequences, vocab_size
        try:
            self.rows = len(sequences)  # type: ignore[arg-type]
        except TypeError:
            self.rows = None

    def _rows(self, wanted):
        for index, value in enumerate(self.sequences):
            if wanted(index):
                tokens, error = tokens_from_value(value, self.vocab_size)
                yield None, tokens, error
            else:
                yield None


def open_input(path: str, field: str, id_field: str, vocab_size: int) -> Source:
    ending = format_of(path, FORMATS)
    if ending is None:
        raise UsageError(f"input {path}: unknown format (expected a name ending in {', '.join(FORMATS)})")
    kind = FORMATS[ending]
    if kind == "jsonl":
        return JsonLines(path, field, id_field, vocab_size)
    if kind == "parquet":
        return Parquet(path, field, id_field, vocab_size)
    return NumpyRows(path)
