"""Readers of the input formats: JSON Lines (optionally gzipped), Parquet and NumPy, read a shard at a time.

A reader yields rows (id, tokens, error): what a row holds is checked here only as far as its format
goes (valid JSON, the field present, a list of integers); the engine checks the tokens against the key
and the window as it scores them. Parquet and NumPy inputs are read in batches, never whole into memory.

With a tokenizer (--text-field and --tokenizer) a reader yields the row's text in place of its tokens,
and each shard's texts are made token ids together, in one batch, as the shard is put together.
"""

import gzip
import hashlib
import json
import shutil
import sys
import tempfile
import zlib
from typing import IO, AbstractSet, Any, Callable, Iterable, Iterator, List, Optional, Tuple, Union

import numpy as np

from .errors import UsageError
from .keys import file_digest
from .settings import Settings
from .text import TextTokenizer, open_tokenizer
from .tokens import kind_of, tokens_from_list, tokens_from_value

FORMATS = {".jsonl": "jsonl", ".jsonl.gz": "jsonl", ".parquet": "parquet", ".npy": "npy"}
PARQUET_NEEDS = "pyarrow, which is not installed (pip install pyarrow, or the extra trellisk[parquet])"

# One input row as the readers deliver it: (id or None, tokens or None, error or None).
Row = Tuple[Any, Optional[np.ndarray], Optional[str]]
Shard = Tuple[int, int, List[Row]]  # (shard number, index of its first row, its rows)
# Lines of JSON Lines looked at to tell whether --field and --id-field name fields that rows have.
FIELD_SAMPLE_LINES = 1000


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
    # What makes the rows' texts token ids, when the rows hold texts.
    tokenizer: Optional[TextTokenizer] = None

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
                    yield number, number * shard_size, self._encoded(rows)
                rows, number = [], index // shard_size
            if row is not None:
                rows.append(row)
        if rows:
            yield number, number * shard_size, self._encoded(rows)

    def row(self, index: int) -> Optional[Row]:
        """Row `index` (0-based), its text made token ids; None when the input has fewer rows."""
        for position, row in enumerate(self._rows(lambda i: i == index)):
            if position == index:
                return self._encoded([row])[0]  # type: ignore[list-item]
        return None

    def _encoded(self, rows: List[Row]) -> List[Row]:
        """The rows with their texts made token ids, all of them in one batch."""
        texts = [i for i, row in enumerate(rows) if isinstance(row[1], str)]
        if self.tokenizer is None or not texts:
            return rows
        for i, tokens in zip(texts, self.tokenizer.encode([rows[i][1] for i in texts])):  # type: ignore[misc]
            rows[i] = (rows[i][0], tokens, None)
        return rows


def bounded_lines(stream: IO[bytes], limit: int) -> Iterator[Union[bytes, int]]:
    """The lines of a binary stream, each with its newline; a line longer than `limit` bytes (its newline
    apart) comes as its length instead, read through in pieces and never held whole."""
    while True:
        line = stream.readline(limit + 2)  # room for the line's limit and a "\r\n"
        if not line:
            return
        complete = line.endswith(b"\n") or len(line) < limit + 2  # a shorter read ends the stream
        size = len(line) - _newline(line)
        if complete and size <= limit:
            yield line
            continue
        while not line.endswith(b"\n"):
            line = stream.readline(1 << 20)
            if not line:
                break
            size += len(line) - _newline(line)
        yield size


def _newline(line: bytes) -> int:
    return 2 if line.endswith(b"\r\n") else 1 if line.endswith(b"\n") else 0


class JsonLines(Source):
    """One JSON object a line; every line is a row, an empty one included (it gets an error)."""

    ids = "any"

    def __init__(self, path: str, settings: Settings, name: Optional[str] = None, zipped: Optional[bool] = None,
                 tokenizer: Optional[TextTokenizer] = None):
        self.path, self.name = path, name or path
        self.id_field, self.vocab_size = settings.id_field, settings.vocab_size
        self.tokenizer = tokenizer
        self.field = settings.field if tokenizer is None else settings.text_field
        self.flag = "--field" if tokenizer is None else "--text-field"
        self.limit = settings.max_line_bytes
        self.zipped = path.lower().endswith(".gz") if zipped is None else zipped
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
            raise UsageError(f"input {self.name} is not a complete gzip file ({error})") from None
        except OSError as error:
            raise _unreadable("input", self.name, error) from None
        self.digest = digest.hexdigest()
        self.rows = newlines + (last != b"\n")

    def _lines(self) -> Iterator[Union[bytes, int]]:
        opener: Any = gzip.open if self.zipped else open
        with opener(self.path, "rb") as lines:
            yield from bounded_lines(lines, self.limit)

    def _rows(self, wanted):
        for index, line in enumerate(self._lines()):
            yield self.parse(line) if wanted(index) else None

    def check_fields(self, id_field_given: bool) -> None:
        """Refuses a --field (or a --id-field given) that no object among the first lines has."""
        seen: set = set()
        objects = 0
        for count, line in enumerate(self._lines()):
            if count == FIELD_SAMPLE_LINES:
                break
            try:
                value = json.loads(line) if isinstance(line, bytes) and line.strip() else None
            except (ValueError, RecursionError):
                continue
            if isinstance(value, dict):
                objects += 1
                seen.update(value)
                if self.field in seen and (self.id_field in seen or not id_field_given):
                    return
        if not objects:
            return  # no object at all: every row gets its own error
        rows = "no row" if count < FIELD_SAMPLE_LINES else f"none of the first {FIELD_SAMPLE_LINES:,} rows"
        have = ", ".join(f"'{name}'" for name in sorted(seen)) or "none"
        for name, flag in ((self.field, self.flag), (self.id_field, "--id-field")):
            if name not in seen:
                raise UsageError(f"{rows} of {self.name} has the field '{name}' ({flag}); the rows have the "
                                 f"fields {have}")

    def parse(self, line: Union[bytes, int]) -> Row:
        if isinstance(line, int):
            return None, None, f"the line has {line:,} bytes, more than the limit of {self.limit:,} (--max-line-bytes)"
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError as error:
            return None, None, f"the line is not valid UTF-8 (byte {error.start + 1})"
        if not text.strip():
            return None, None, "the line is empty"
        try:
            value = json.loads(text.rstrip("\r\n"))
        except RecursionError:
            return None, None, "the line is nested too deeply for the JSON reader"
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
        if self.tokenizer is not None:
            text = value[self.field]
            if not isinstance(text, str):
                return id_, None, f"field '{self.field}' is {kind_of(text)}, not a string"
            return id_, text, None
        tokens, problem = tokens_from_list(value[self.field], self.vocab_size, f"field '{self.field}'")
        return id_, tokens, problem


class StandardInput(JsonLines):
    """JSON Lines (gzipped or not) read from standard input, kept in a temporary file for the run."""

    def __init__(self, settings: Settings, stream: Optional[IO[bytes]] = None,
                 tokenizer: Optional[TextTokenizer] = None):
        self.spool = tempfile.NamedTemporaryFile(prefix="trellisk-stdin-", suffix=".jsonl")
        try:
            shutil.copyfileobj(stream or sys.stdin.buffer, self.spool, 1 << 20)
            self.spool.flush()
        except OSError as error:
            self.spool.close()
            raise UsageError(f"cannot keep standard input in {tempfile.gettempdir()}: "
                             f"{error.strerror or error}") from None
        self.spool.seek(0)
        zipped = self.spool.read(2) == b"\x1f\x8b"
        super().__init__(self.spool.name, settings, name="standard input", zipped=zipped, tokenizer=tokenizer)


class Parquet(Source):
    """A column of lists of integers (or of strings, with a tokenizer), and an optional id column of strings or
    integers."""

    def __init__(self, path: str, settings: Settings, id_field_given: bool = False,
                 tokenizer: Optional[TextTokenizer] = None):
        self.tokenizer = tokenizer
        field = settings.field if tokenizer is None else settings.text_field
        flag = "--field" if tokenizer is None else "--text-field"
        id_field = settings.id_field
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
        have = ", ".join(f"'{name}'" for name in schema.names)
        if field not in schema.names:
            raise UsageError(f"input {path} has no column '{field}' ({flag}); its columns are {have}")
        if id_field_given and id_field not in schema.names:
            raise UsageError(f"input {path} has no column '{id_field}' (--id-field); its columns are {have}")
        kind = schema.field(field).type
        if tokenizer is not None:
            if not (pa.types.is_string(kind) or pa.types.is_large_string(kind)):
                raise UsageError(f"column '{field}' of {path} holds {kind}, not strings ({flag})")
        else:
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
            if self.tokenizer is not None:
                for row, text in enumerate(lists.to_pylist()):
                    if not wanted(index + row):
                        yield None
                    elif text is None:
                        yield ids[row], None, f"column '{self.field}' is null"
                    else:
                        yield ids[row], text, None
                index += count
                continue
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
    """The Python API's input: any iterable of token sequences (arrays, lists, tuples), and their ids; with a
    tokenizer, of texts (str)."""

    def __init__(self, sequences: Iterable[Any], vocab_size: int, ids: Optional[Iterable[Any]] = None,
                 tokenizer: Optional[TextTokenizer] = None):
        self.sequences, self.vocab_size, self.ids_given = sequences, vocab_size, ids
        self.tokenizer = tokenizer
        try:
            self.rows = len(sequences)  # type: ignore[arg-type]
        except TypeError:
            self.rows = None

    def _rows(self, wanted):
        ids = iter(self.ids_given) if self.ids_given is not None else None
        for index, value in enumerate(self.sequences):
            id_ = None
            if ids is not None:
                id_ = next(ids, _END)
                if id_ is _END:
                    raise UsageError(f"ids has {index} items, fewer than the sequences")
            if not wanted(index):
                yield None
            elif self.tokenizer is None:
                tokens, error = tokens_from_value(value, self.vocab_size)
                yield id_, tokens, error
            elif isinstance(value, str):
                yield id_, value, None
            else:
                yield id_, None, f"the sequence is {kind_of(value)}, not a text (a str, as tokenizer= reads)"


_END = object()


def open_input(path: str, settings: Settings, given: AbstractSet[str] = frozenset()) -> Source:
    """The input at `path` ("-": JSON Lines on standard input); `given` names the options set explicitly."""
    if "field" in given and "text_field" in given:
        raise UsageError("--field and --text-field both name what to score: give one of them")
    ending = None if path == "-" else format_of(path, FORMATS)
    if path != "-" and ending is None:
        raise UsageError(f"input {path}: unknown format (expected a name ending in {', '.join(FORMATS)})")
    kind = "jsonl" if ending is None else FORMATS[ending]
    if kind == "npy":
        for name, flag in (("field", "--field"), ("text_field", "--text-field"), ("id_field", "--id-field")):
            if name in given:
                raise UsageError(f"{flag} is for JSON Lines and Parquet inputs; {path} is a .npy of tokens alone")
        return NumpyRows(path)
    tokenizer = open_tokenizer(settings.tokenizer, settings.special_tokens)
    if kind == "parquet":
        return Parquet(path, settings, "id_field" in given, tokenizer)
    source = StandardInput(settings, tokenizer=tokenizer) if path == "-" else JsonLines(path, settings,
                                                                                        tokenizer=tokenizer)
    source.check_fields("id_field" in given)
    return source
