"""Where results go: the shard folder beside OUTPUT (one file a finished shard) and the OUTPUT formats.

Every file is written whole or not at all (files.atomic_write), so a run killed at any moment leaves
only complete shards behind. File names come from shard numbers alone, never from the input's content.
The shard folder is the run's: it is created afresh, or opened for --resume, only when it is a real
folder of the user running the command, and it stays locked for the whole run, so that two runs on
one OUTPUT never mix their shards.
"""

import contextlib
import csv
import errno
import fcntl
import json
import math
import os
import re
import sys
from typing import IO, Any, Dict, Iterable, Iterator, List, Optional, Set

from .errors import UsageError
from .files import _NOFOLLOW, atomic_write, atomic_write_at, can_write_at, open_folder, remove_leftovers
from .inputs import PARQUET_NEEDS
from .records import COLUMNS, LOCATED, Record
from .settings import Settings

OUTPUT_FORMATS = {".parquet": "parquet", ".jsonl": "jsonl", ".csv": "csv"}
MANIFEST = "manifest.json"
# Bumped whenever the shards' content changes meaning, so that old folders are refused.
SHARD_FORMAT = 5
# The key of the provenance in a Parquet file's schema metadata, and the end of the file beside the others.
PROVENANCE_KEY = "trellisk"
PROVENANCE_SUFFIX = ".provenance.json"
_ANY_PARTIAL = re.compile(r"\..+\.[0-9a-f]{16}\.partial")


def shard_folder(output: str) -> str:
    return output + ".shards"


def shard_name(number: int) -> str:
    return f"shard-{number:06d}.json"


class ShardStore:
    """The finished shards of one run, and the manifest that says what run they belong to.

    Open it with ShardStore.open, and close it when the run is over: the lock lasts until then.
    """

    def __init__(self, folder: str, handle: int):
        self.folder, self.handle = folder, handle
        self.done: Set[int] = set()

    @classmethod
    def open(cls, output: str, manifest: Dict[str, Any], settings: Settings, resume: bool) -> "ShardStore":
        folder = shard_folder(output)
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            pass
        except OSError as error:
            raise UsageError(f"cannot create the shard folder {folder}: {error.strerror or error}") from None
        try:
            handle = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | _NOFOLLOW)
        except OSError as error:
            if os.path.islink(folder):
                raise UsageError(f"{folder} is a symbolic link: the shard folder must be a folder of its own "
                                 "(remove the link, or choose another OUTPUT)") from None
            if error.errno == errno.ENOTDIR:
                raise UsageError(f"{folder} is not a folder: remove it, or choose another OUTPUT") from None
            raise UsageError(f"cannot open the shard folder {folder}: {error.strerror or error}") from None
        try:
            seen = os.fstat(handle)
            if seen.st_uid != os.geteuid():
                raise UsageError(f"{folder} belongs to another user: the shard folder must be your own "
                                 "(choose another OUTPUT)")
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise UsageError(f"another run is writing {output} (its shard folder {folder} is locked): "
                                 "wait for it to end, or choose another OUTPUT") from None
            # A run that ended between our open and our lock has removed the folder we hold.
            try:
                now = os.lstat(folder)
            except FileNotFoundError:
                now = None
            if now is None or (now.st_dev, now.st_ino) != (seen.st_dev, seen.st_ino):
                raise UsageError(f"another run was writing {output} until just now: run the command again")
            store = cls(folder, handle)
            store._start(manifest, settings, resume)
            return store
        except BaseException:
            os.close(handle)
            raise

    def _start(self, manifest: Dict[str, Any], settings: Settings, resume: bool) -> None:
        names = self._names()
        for name in names:  # what writers killed mid-file left behind
            if _ANY_PARTIAL.fullmatch(name):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(name, dir_fd=self.handle)
        if any(name.startswith("shard-") for name in names):
            if not resume:
                raise UsageError(f"{self.folder} holds the shards of an earlier run: pass --resume to continue it, "
                                 "or remove the folder to start again")
            self._check(manifest, settings)
            self.done = self._finished(manifest)
            return
        # A new run, or one that finished no shard: nothing to keep or to mix up.
        try:
            with atomic_write_at(self.handle, MANIFEST) as out:
                out.write(json.dumps(manifest, sort_keys=True, allow_nan=False))
        except OSError as error:
            raise UsageError(f"cannot write to the shard folder {self.folder}: {error.strerror or error}") from None

    def _check(self, manifest: Dict[str, Any], settings: Settings) -> None:
        try:
            with self._open(MANIFEST) as f:
                theirs = json.load(f)
        except (OSError, ValueError):
            raise UsageError(f"cannot resume from {self.folder}: it has no readable {MANIFEST}") from None
        if not isinstance(theirs, dict) or theirs.get("format") != manifest["format"]:
            raise UsageError(f"cannot resume from {self.folder}: it was written by another version of trellisk")
        for part, what in (("input", "a different input"), ("key", "a different key")):
            if theirs.get(part) != manifest[part]:
                raise UsageError(f"cannot resume from {self.folder}: it was written for {what}")
        recorded = theirs.get("options")
        for difference in settings.differences(recorded if isinstance(recorded, dict) else {}):
            raise UsageError(f"cannot resume from {self.folder}: it was written with {difference}")

    def _finished(self, manifest: Dict[str, Any]) -> Set[int]:
        """The shards on disk that are complete: every row of the shard, in order."""
        size, total = manifest["options"]["shard_size"], manifest["input"]["rows"]
        names = set(self._names())
        done = set()
        for number in range((total + size - 1) // size):
            if shard_name(number) not in names:
                continue
            expected = list(range(number * size, min(total, (number + 1) * size)))
            try:
                if [record["index"] for record in self.read(number)] == expected:
                    done.add(number)
            except (OSError, ValueError, KeyError, TypeError):
                pass  # scored again
        return done

    def write(self, number: int, records: List[Record]) -> None:
        """One JSON array of rows, each the record's values in COLUMNS order."""
        try:
            with atomic_write_at(self.handle, shard_name(number)) as out:
                # dumps, not dump: dump streams through the encoder written in Python, several times slower
                out.write(json.dumps([[record[name] for name in COLUMNS] for record in records]))  # type: ignore
        except OSError as error:
            raise UsageError(f"cannot write shard {number} to {self.folder}: {error.strerror or error}; the "
                             "finished shards are kept there: rerun with --resume to go on") from None

    def read(self, number: int) -> List[Record]:
        with self._open(shard_name(number)) as f:
            return [dict(zip(COLUMNS, row)) for row in json.load(f)]  # type: ignore[misc]

    def _open(self, name: str) -> IO:
        return open(os.open(name, os.O_RDONLY | _NOFOLLOW, dir_fd=self.handle))

    def _names(self) -> List[str]:
        try:
            return os.listdir(self.handle)
        except OSError as error:
            raise UsageError(f"cannot read the shard folder {self.folder}: {error.strerror or error}") from None

    def remove(self) -> None:
        """Removes the folder and everything in it; the lock stays until close."""
        for name in self._names():
            with contextlib.suppress(OSError):
                os.unlink(name, dir_fd=self.handle)
        with contextlib.suppress(OSError):
            os.rmdir(self.folder)

    def close(self) -> None:
        if self.handle >= 0:
            os.close(self.handle)
            self.handle = -1


def columns_for(has_ids: bool, located: bool) -> List[str]:
    return [name for name in COLUMNS if (has_ids or name != "id") and (located or name not in LOCATED)]


class IdKind:
    """The narrowest column that holds every id seen: int64, uint64 (ids of 2^63 or more) or string."""

    def __init__(self) -> None:
        self.seen = False
        self.text = False
        self.least, self.most = 0, 0

    def add(self, id_: Any) -> None:
        if id_ is None:
            return
        if isinstance(id_, int) and not isinstance(id_, bool):
            self.least = id_ if not self.seen else min(self.least, id_)
            self.most = id_ if not self.seen else max(self.most, id_)
        else:
            self.text = True
        self.seen = True

    @property
    def kind(self) -> str:
        if self.text or self.least < -2**63 or self.most >= 2**64:
            return "string"
        return "int64" if self.most < 2**63 else ("uint64" if self.least >= 0 else "string")


def strict_number(value: Any) -> Any:
    """A float for strict JSON: finite ones as they are, the others as "Infinity", "-Infinity" or "NaN"."""
    if not isinstance(value, float) or math.isfinite(value):
        return value
    return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")


def output_format(path: str) -> Optional[str]:
    name = path.lower()
    for ending in OUTPUT_FORMATS:
        if name.endswith(ending):
            return ending
    return None


class Output:
    """OUTPUT: a file named with its format's ending, or standard output ("-") as JSON Lines or CSV."""

    def __init__(self, path: str, kind: Optional[str] = None):
        self.path = path
        self.stdout = path == "-"
        if self.stdout:
            self.kind = kind or "jsonl"
            if self.kind == "parquet":
                raise UsageError("Parquet cannot be written to standard output: name an OUTPUT file")
        else:
            ending = output_format(path)
            if ending is None:
                raise UsageError(f"output {path}: unknown format (expected a name ending in "
                                 f"{', '.join(OUTPUT_FORMATS)})")
            self.kind = OUTPUT_FORMATS[ending]
            if kind is not None and kind != self.kind:
                raise UsageError(f"--format {kind} is for standard output; {path} is named as {self.kind}")
        if self.kind == "parquet":
            try:
                import pyarrow.parquet  # noqa: F401
            except ImportError:
                raise UsageError(f"writing {path} needs {PARQUET_NEEDS}") from None

    @property
    def sidecar(self) -> Optional[str]:
        """The provenance file beside a JSON Lines or CSV OUTPUT (Parquet keeps it in its metadata)."""
        return None if self.stdout or self.kind == "parquet" else self.path + PROVENANCE_SUFFIX

    def check(self, reads: Dict[str, str], *, force: bool, resuming: bool) -> None:
        """Refuses, before anything is scored, an OUTPUT that cannot be written or must not be.

        reads: the files the run reads, by what they are ("the input", "the key"). An existing OUTPUT
        is replaced only with `force`, or when `resuming` the run that wrote it.
        """
        if self.stdout:
            return
        for path in filter(None, (self.path, self.sidecar)):
            for what, read in reads.items():
                if read != "-" and os.path.exists(path) and os.path.exists(read) and os.path.samefile(path, read):
                    raise UsageError(f"{path} is {what} ({read}): writing it would destroy it; choose another "
                                     "OUTPUT")
        if os.path.isdir(self.path):
            raise UsageError(f"cannot write {self.path}: Is a directory")
        if os.path.lexists(self.path) and not force and not resuming:
            raise UsageError(f"{self.path} exists: pass --force to overwrite it")
        try:
            folder = open_folder(os.path.dirname(self.path))
            try:
                can_write_at(folder, os.path.basename(self.path))
            finally:
                os.close(folder)
        except OSError as error:
            raise UsageError(f"cannot write {self.path}: {error.strerror or error}") from None

    def remove_leftovers(self) -> None:
        """Removes the temporary files of this OUTPUT that a killed run left beside it."""
        if self.stdout:
            return
        with contextlib.suppress(OSError):
            folder = open_folder(os.path.dirname(self.path))
            try:
                for path in filter(None, (self.path, self.sidecar)):
                    remove_leftovers(folder, os.path.basename(path))
            finally:
                os.close(folder)

    def write(self, records: Iterable[Record], has_ids: bool, ids: str, provenance: Dict[str, Any],
              located: bool = False) -> None:
        """Writes OUTPUT from the records in order, `ids` being the IdKind of their ids; `located` adds the
        columns of the statistic's cell."""
        columns = columns_for(has_ids, located)
        try:
            if self.kind == "parquet":
                _write_parquet(self.path, records, columns, ids, provenance)
                return
            if self.sidecar is not None:
                with atomic_write(self.sidecar) as out:
                    out.write(json.dumps(provenance, indent=1, sort_keys=True, allow_nan=False) + "\n")
            if self.stdout:
                self.stream(records, columns, sys.stdout)
                sys.stdout.flush()
            else:
                with atomic_write(self.path, newline="") as out:
                    self.stream(records, columns, out)
        except OSError as error:
            raise UsageError(f"cannot write {self.path}: {error.strerror or error}") from None

    def stream(self, records: Iterable[Record], columns: List[str], out: IO) -> None:
        if self.kind == "jsonl":
            # Only the statistic and the p-value are floats; the encoder refuses any other non-finite value.
            floats = [name for name in ("statistic", "p_value") if name in columns]
            for record in records:
                row = {name: record[name] for name in columns}  # type: ignore[literal-required]
                for name in floats:
                    row[name] = strict_number(row[name])
                out.write(json.dumps(row, allow_nan=False) + "\n")
        else:
            writer = csv.writer(out)
            writer.writerow(columns)
            for record in records:
                writer.writerow(["" if record[name] is None else record[name] for name in columns])  # type: ignore


def _write_parquet(path: str, records: Iterable[Record], columns: List[str], ids: str,
                   provenance: Dict[str, Any]) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    kinds = {"index": pa.int64(), "id": getattr(pa, ids)(), "length": pa.int64(), "k": pa.int64(),
             "n": pa.int64(), "statistic": pa.float64(), "p_value": pa.float64(), "n_runs": pa.int64(),
             "trials": pa.int64(), "start": pa.int64(), "shift": pa.int64(), "error": pa.string()}
    metadata = {PROVENANCE_KEY: json.dumps(provenance, sort_keys=True, allow_nan=False)}
    schema = pa.schema([(name, kinds[name]) for name in columns], metadata=metadata)

    def batch(chunk: List[Record]) -> "pa.RecordBatch":
        arrays = []
        for name in columns:
            values = [record[name] for record in chunk]  # type: ignore[literal-required]
            if name == "id" and ids == "string":
                values = [None if value is None else str(value) for value in values]
            arrays.append(pa.array(values, type=kinds[name]))
        return pa.RecordBatch.from_arrays(arrays, schema=schema)

    try:
        with atomic_write(path, "wb") as out:
            with pq.ParquetWriter(out, schema) as writer:
                for chunk in _chunks(records, 65536):
                    writer.write_batch(batch(chunk))
    except pa.ArrowException as error:
        raise UsageError(f"cannot write {path}: {error}") from None


def _chunks(records: Iterable[Record], size: int) -> Iterator[List[Record]]:
    chunk: List[Record] = []
    for record in records:
        chunk.append(record)
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk
