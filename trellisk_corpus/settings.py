"""The run's options: one object that every row is scored with, and that everything about a run comes from.

`Settings` holds every option that decides what a run writes. The command's flags and their help, the
checks and their messages, the record that a resume compares and the provenance stored with the output
are all read from its fields, so an option added here (one `option(...)` line) is parsed, checked,
recorded and compared with no other change, and cannot be left out of any of them.

Options that only decide how a run goes (where it runs, what it shows) are not settings: they never
change a row of the output.
"""

import dataclasses
import os
from typing import Any, Dict, Iterator, List, Optional, Tuple

from .errors import UsageError
from .keys import file_digest

# A JSON Lines line longer than this is an error row; it is never held whole.
DEFAULT_MAX_LINE_BYTES = 32 << 20
# At most this many rows a shard by default, and at least this many shards when the rows allow.
MOST_SHARD_ROWS = 1000
LEAST_SHARDS = 64


def default_shard_size(rows: Optional[int]) -> int:
    """The shard size when none is given: at most MOST_SHARD_ROWS rows, and LEAST_SHARDS shards if there are rows enough.

    Shards are the unit of work on a cluster; 64 of them give four tasks to each of 16 workers, where
    two large shards would leave every worker but two idle (a larger cluster wants --shard-size). Each
    shard costs a file written and flushed to disk (about 6 ms here), so 64 shards cost a run about
    0.4 s. The size depends on the row count alone, never on the cluster, so that a run resumed on other
    workers finds the shards it left. Rows of unknown number (an API iterable) come 64 at a time.
    """
    if rows is None:
        return 64
    # A size of at most rows / LEAST_SHARDS makes at least LEAST_SHARDS shards.
    return max(1, min(MOST_SHARD_ROWS, rows // LEAST_SHARDS))


def option(flag: str, *, least: Optional[int] = None, most: Optional[int] = None, kind: type = int, api: bool = True,
           metavar: str = "", help: str = "", default: Any = None, file: bool = False) -> Any:
    """A field of Settings that is an option: its command-line flag, its check and its help.

    kind is int, float, str or bool (a flag without a value). A `file` option names a file whose content
    decides the output: the record holds the file's SHA-256, not its path.
    """
    return dataclasses.field(default=default, metadata={"flag": flag, "least": least, "most": most, "kind": kind,
                                                        "api": api, "metavar": metavar, "help": help, "file": file})


def out_of_range(value: Any, least: int, most: Optional[int]) -> Optional[str]:
    """What an integer option must be, when `value` is not that; None when it is."""
    if not isinstance(value, bool) and isinstance(value, int) and value >= least and (most is None or value <= most):
        return None
    return f"an integer of at least {least}" if most is None else f"an integer from {least} to {most}"


@dataclasses.dataclass(frozen=True)
class Settings:
    """What every row of a run is scored with; the same on every worker.

    Build it with Settings.create, which checks the options and resolves the defaults; `n` is the
    resolved --rows (the key's rows when not given) and `shard_size` the resolved --shard-size.
    """

    vocab_size: int = 0  # the key's columns: token ids lie in 0 .. vocab_size - 1 (from the key, not an option)
    n: int = option("--rows", least=1, metavar="N", help="key rows taking part (default: all)")
    window: Optional[int] = option("--window", least=1, metavar="K", help="window length k (default: the sequence)")
    gamma: float = option("--gamma", kind=float, default=0.0, metavar="G",
                          help="gap cost; a p-value is valid for 0 only (default: 0)")
    n_runs: int = option("--n-runs", least=0, default=999, metavar="R",
                         help="trials of the permutation test; 0 for the statistic alone (default: 999)")
    stop_after: Optional[int] = option("--stop-after", least=1, metavar="H",
                                       help="sequential p-values: stop a test at its H-th trial at or below the "
                                            "statistic")
    field: str = option("--field", kind=str, api=False, default="tokens", metavar="NAME",
                        help="the token field or column (default: tokens)")
    id_field: str = option("--id-field", kind=str, api=False, default="id", metavar="NAME",
                           help="the id field or column (default: id)")
    max_line_bytes: int = option("--max-line-bytes", least=1, api=False, default=DEFAULT_MAX_LINE_BYTES,
                                 metavar="B", help="a longer JSON Lines line is an error row (default: 32 MiB)")
    seed: Optional[int] = option("--seed", least=0, most=2**64 - 1, metavar="S",
                                 help="seed of the permutation tests' random keys: the same p-values on any machine, "
                                      "thread count, shard size or cluster (default: drawn from the operating system "
                                      "for every run)")
    locate: bool = option("--locate", kind=bool, default=False,
                          help="add the columns start and shift: the first token of the window and the key row at "
                               "which the alignment that gives the statistic starts")
    text_field: Optional[str] = option("--text-field", kind=str, api=False, metavar="NAME",
                                       help="score the texts of this field or string column, made token ids by "
                                            "--tokenizer, instead of the ids of --field")
    tokenizer: Optional[str] = option("--tokenizer", kind=str, file=True, metavar="PATH",
                                      help="the local tokenizer.json that makes texts token ids (needs the "
                                           "extra trellisk[text]; nothing is ever downloaded)")
    special_tokens: bool = option("--special-tokens", kind=bool, default=False,
                                  help="with --tokenizer: add the special tokens it puts around a text "
                                       "(left out by default)")
    shard_size: int = option("--shard-size", least=1, metavar="S",
                             help=f"sequences a shard (default: enough for {LEAST_SHARDS} shards, at most "
                                  f"{MOST_SHARD_ROWS:,} a shard)")

    @staticmethod
    def options() -> List[dataclasses.Field]:
        return [f for f in dataclasses.fields(Settings) if "flag" in f.metadata]

    @staticmethod
    def name_of(field: dataclasses.Field, style: str) -> str:
        """How messages name an option: its flag for the command, its parameter for the API."""
        if style == "flag":
            return field.metadata["flag"]
        return "rows" if field.name == "n" else field.name

    @classmethod
    def create(cls, key_shape: Tuple[int, int], *, style: str = "api", rows_total: Optional[int] = None,
               **given: Any) -> "Settings":
        """Checks the options against each other and against the key; raises UsageError.

        `given` holds the options by field name (None for one not given); `rows` stands for `n`.
        """
        given = dict(given)
        if "rows" in given:
            given["n"] = given.pop("rows")
        names = {f.name: cls.name_of(f, style) for f in cls.options()}
        values: Dict[str, Any] = {}
        for f in cls.options():
            value = given.pop(f.name, None)
            if value is None:
                value = f.default
            kind = f.metadata["kind"]
            wanted = out_of_range(value, f.metadata["least"], f.metadata["most"]) if kind is int else None
            if value is not None and wanted is not None:
                raise UsageError(f"{names[f.name]} must be {wanted}, not {value!r}")
            if kind is float:
                if isinstance(value, bool) or not isinstance(value, (int, float)):
                    raise UsageError(f"{names[f.name]} must be a number, not {value!r}")
                value = float(value)
            if kind is str and value is not None and not isinstance(value, (str, os.PathLike)):
                raise UsageError(f"{names[f.name]} must be a string, not {value!r}")
            if kind is str and value is not None:
                value = os.fspath(value)
            if kind is bool and not isinstance(value, bool):
                raise UsageError(f"{names[f.name]} must be True or False, not {value!r}")
            values[f.name] = value
        if given:
            raise TypeError(f"unknown options: {', '.join(sorted(given))}")
        if values["n_runs"] > 0 and values["gamma"] != 0.0:
            raise UsageError(f"{names['gamma']} {values['gamma']!r} gives no valid p-value, as every trial of the "
                             f"test uses gap cost 0: use {names['gamma']} 0, or {names['n_runs']} 0 for the "
                             "statistic alone")
        if values["stop_after"] is not None and values["n_runs"] == 0:
            raise UsageError(f"{names['stop_after']} needs a p-value, and {names['n_runs']} is 0")
        if values["text_field"] is not None and values["tokenizer"] is None:
            raise UsageError(f"{names['text_field']} needs {names['tokenizer']}, the tokenizer.json that makes its "
                             "texts token ids")
        if values["tokenizer"] is not None and values["text_field"] is None and style == "flag":
            raise UsageError(f"{names['tokenizer']} needs {names['text_field']}, the field or column of the texts")
        if values["special_tokens"] and values["tokenizer"] is None:
            raise UsageError(f"{names['special_tokens']} is for texts, made token ids by {names['tokenizer']}")
        key_rows, vocab_size = key_shape
        if values["n"] is None:
            values["n"] = key_rows
        elif values["n"] > key_rows:
            raise UsageError(f"{names['n']} {values['n']} exceeds the key's {key_rows} "
                             f"row{'s' if key_rows != 1 else ''}")
        if values["shard_size"] is None:
            values["shard_size"] = default_shard_size(rows_total)
        return cls(vocab_size=vocab_size, **values)

    def record(self) -> Dict[str, Any]:
        """The options as JSON values that compare equal exactly when the options are the same.

        A float is kept as its repr: NaN then equals NaN, and -0.0 differs from 0.0, as it does in results.
        """
        return {f.name: record_value(f, getattr(self, f.name)) for f in self.options()}

    def run_record(self, *, input_sha256: str, rows: Optional[int], key_sha256: str,
                   key_shape: Tuple[int, ...]) -> Dict[str, Any]:
        """What a run is: its input, its key and its options. The shard folder's manifest, which a
        resume compares, and the provenance stored with the output both hold this record."""
        return {"input": {"sha256": input_sha256, "rows": rows},
                "key": {"sha256": key_sha256, "shape": list(key_shape)}, "options": self.record()}

    def differences(self, recorded: Dict[str, Any], style: str = "flag") -> Iterator[str]:
        """What differs between these options and a record of them: "--n-runs 999, not 99" for each."""
        mine = self.record()
        fields = {f.name: f for f in self.options()}
        for name in list(mine) + sorted(set(recorded) - set(mine)):
            theirs, ours = recorded.get(name), mine.get(name)
            if theirs != ours:
                label = self.name_of(fields[name], style) if name in fields else name
                if name in fields and fields[name].metadata["file"] and theirs and ours:
                    yield f"another {label} (SHA-256 {str(theirs)[7:19]}..., not {str(ours)[7:19]}...)"
                else:
                    yield f"{label} {_text(theirs)}, not {_text(ours)}"


def record_value(field: dataclasses.Field, value: Any) -> Any:
    """An option's value as the record holds it: a file's content by its SHA-256, anything else as shown."""
    if field.metadata["file"] and value is not None:
        return f"sha256:{file_digest(value)}"
    return shown(value)


def shown(value: Any) -> Any:
    """A value as a record holds it: floats as their repr (so that NaN and infinities stay plain JSON)."""
    return repr(value) if isinstance(value, float) else value


def _text(value: Any) -> str:
    return "(none)" if value is None else str(value)

