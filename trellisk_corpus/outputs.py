"""Where results go: the shard folder beside OUTPUT (one file a finished shard) and the OUTPUT formats.

Every file is written whole or not at all (files.atomic_write), so a run killed at any moment leaves
only complete shards behind. File names come from shard numbers alone, never from the input's content.
"""

import csv
import json
import os
import shutil
from typing import Any, Dict, Iterable, Iterator, List, Optional, Set

from .errors import UsageError
from .files import atomic_write
from .rows import COLUMNS, Record

OUTPUT_FORMATS = {".parquet": "parquet", ".jsonl": "jsonl", ".csv": "csv"}
MANIFEST = "manifest.json"
# Bumped whenever the shards' content changes meaning, so that old folders are refused.
SHARD_FORMAT = 2

# How each recorded option is named on the command line, for the message of a refused resume.
OPTION_FLAGS = {"rows": "--rows", "window": "--window", "gamma": "--gamma", "n_runs": "--n-runs",
                "stop_after": "--stop-after", "field": "--field", "id_field": "--id-field",
                "shard_size": "--shard-size"}


def shard_folder(output: str) -> str:
    return output + ".shards"


def shard_name(number: int) -> str:
    return f"shard-{number:06d}.json"


class ShardStore:
    """The finished shards of one run, and the manifest that says what run they belong to."""

    def __init__(self, folder: str, manifest: Dict[str, Any], resume: bool):
        self.folder = folder
        self.done: Set[int] = set()
        if os.path.lexists(folder) and any(name.startswith("shard-") for name in _names(folder)):
            if not resume:
                raise UsageError(f"{folder} holds the shards of an earlier run: pass --resume to continue it, "
                                 "or remove the folder to start again")
            self._check(manifest)
            self.done = self._finished(manifest)
            return
        # A new run, or one that finished no shard: nothing to keep or to mix up.
        try:
            if not os.path.isdir(folder):
                os.mkdir(folder)
            with atomic_write(os.path.join(folder, MANIFEST)) as out:
                out.write(json.dumps(manifest, indent=1, sort_keys=True))
        except OSError as error:
            raise UsageError(f"cannot create the shard folder {folder}: {error.strerror or error}") from None

    def _check(self, manifest: Dict[str, Any]) -> None:
        try:
            with open(os.path.join(self.folder, MANIFEST)) as f:
                theirs = json.load(f)
        except (OSError, ValueError):
            raise UsageError(f"cannot resume from {self.folder}: it has no readable {MANIFEST}") from None
        if not isinstance(theirs, dict) or theirs.get("format") != manifest["format"]:
            raise UsageError(f"cannot resume from {self.folder}: it was written by another version of trellisk")
        for part, what in (("input", "a different input"), ("key", "a different key")):
            if theirs.get(part) != manifest[part]:
                raise UsageError(f"cannot resume from {self.folder}: it was written for {what}")
        mine, recorded = manifest["options"], theirs.get("options") or {}
        for name in mine:
            if recorded.get(name) != mine[name]:
                raise UsageError(f"cannot resume from {self.folder}: it was written with "
                                 f"{OPTION_FLAGS.get(name, name)} {_shown(recorded.get(name))}, "
                                 f"not {_shown(mine[name])}")

    def _finished(self, manifest: Dict[str, Any]) -> Set[int]:
        """The shards on disk that are complete: every row of the shard, in order."""
        size, total = manifest["options"]["shard_size"], manifest["input"]["rows"]
        names = set(_names(self.folder))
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
        with atomic_write(os.path.join(self.folder, shard_name(number))) as out:
            # dumps, not dump: dump streams through the encoder written in Python, several times slower
            out.write(json.dumps([[record[name] for name in COLUMNS] for record in records]))

    def read(self, number: int) -> List[Record]:
        with open(os.path.join(self.folder, shard_name(number))) as f:
            return [dict(zip(COLUMNS, row)) for row in json.load(f)]

    def remove(self) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)


def _names(folder: str) -> List[str]:
    try:
        return os.listdir(folder)
    except OSError as error:
        raise UsageError(f"cannot read the shard folder {folder}: {error.strerror or error}") from None


def _shown(value: Any) -> str:
    return "(none)" if value is None else str(value)


def columns_for(has_ids: bool) -> List[str]:
    return [name for name in COLUMNS if has_ids or name != "id"]


def write_output(path: str, records: Iterable[Record], has_ids: bool, integer_ids: bool) -> None:
    """Writes OUTPUT from the records in order; its format comes from its name, checked beforehand."""
    ending = output_format(path)
    assert ending is not None
    kind = OUTPUT_FORMATS[ending]
    columns = columns_for(has_ids)
    if kind == "parquet":
        _write_parquet(path, records, columns, integer_ids)
        return
    with atomic_write(path, newline="") as out:
        if kind == "jsonl":
            for record in records:
                out.write(json.dumps({name: record[name] for name in columns}) + "\n")
        else:
            writer = csv.writer(out)
            writer.writerow(columns)
            for record in records:
                writer.writerow(["" if record[name] is None else record[name] for name in columns])


def _write_parquet(path: str, records: Iterable[Record], columns: List[str], integer_ids: bool) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    kinds = {"index": pa.int64(), "id": pa.int64() if integer_ids else pa.string(), "length": pa.int64(),
             "k": pa.int64(), "n": pa.int64(), "statistic": pa.float64(), "p_value": pa.float64(),
             "n_runs": pa.int64(), "trials": pa.int64(), "error": pa.string()}
    schema = pa.schema([(name, kinds[name]) for name in columns])

    def batch(chunk: List[Record]) -> "pa.RecordBatch":
        arrays = []
        for name in columns:
            values = [record[name] for record in chunk]
            if name == "id" and not integer_ids:
                values = [None if value is None else str(value) for value in values]
            arrays.append(pa.array(values, type=kinds[name]))
        return pa.RecordBatch.from_arrays(arrays, schema=schema)

    with atomic_write(path, "wb") as out:
        with pq.ParquetWriter(out, schema) as writer:
            for chunk in _chunks(records, 65536):
                writer.write_batch(batch(chunk))


def _chunks(records: Iterable[Record], size: int) -> Iterator[List[Record]]:
    chunk: List[Record] = []
    for record in records:
        chunk.append(record)
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def output_format(path: str) -> Optional[str]:
    name = path.lower()
    for ending in OUTPUT_FORMATS:
        if name.endswith(ending):
            return ending
    return None
