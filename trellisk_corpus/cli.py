"""The `trellisk` command: `keygen` draws a key, `score` scores every sequence of a corpus against it."""

import argparse
import contextlib
import dataclasses
import os
import signal
import sys
import threading
import time
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Tuple

import numpy as np

from .errors import UsageError, plain
from .inputs import Source, open_input
from .keys import KeyFile, file_digest, key_entry_problems, load_key, write_key
from .outputs import SHARD_FORMAT, IdKind, Output, ShardStore, shard_folder
from .progress import Progress
from .reasons import beyond_the_key
from .records import Record
from .runners import Outcome, auto_workers, connect, dashboard, in_order, run, start_local_cluster
from .settings import Settings, out_of_range
from .version import __version__

# The Settings options that decide what `show` reads and computes; the others are about a run.
SHOW_OPTIONS = ("n", "window", "gamma", "field", "id_field", "max_line_bytes", "text_field", "tokenizer",
                "special_tokens")
NULL_TRIALS = 300
SEND_KEY_HELP = ("send the key itself to the Dask workers, over the cluster's connections (unencrypted unless "
                 "the scheduler uses TLS), instead of each worker opening KEY from its own file system")
# Rows beyond the key's vocabulary that make the run name the likely cause in one line.
MANY_BEYOND = 10


def _count(least: int, most: Optional[int] = None):
    def parse(text: str) -> int:
        try:
            value: Any = int(text)
        except ValueError:
            value = None
        wanted = out_of_range(value, least, most)
        if wanted is not None:
            raise argparse.ArgumentTypeError(f"expected {wanted}, not {text!r}")
        return value

    return parse


def _workers(text: str) -> Any:
    if text == "auto":
        return text
    try:
        return _count(1)(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"expected 'auto' or an integer of at least 1, not {text!r}") from None


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value > 0:
        raise argparse.ArgumentTypeError(f"expected a number of seconds above 0, not {text!r}")
    return value


def _number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, not {text!r}") from None


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="trellisk", description="Score token sequences against a secret key.")
    top.add_argument("--version", action="version", version=f"trellisk {__version__}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    keygen = commands.add_parser("keygen", help="draw a key", description=(
        "Draw a key of uniform float32 values in [0, 1) (multiples of 2^-24, the law the p-value assumes) "
        "and write it as a plain .npy that only its owner may read."))
    keygen.add_argument("--rows", type=_count(1), required=True, metavar="N", help="key rows")
    keygen.add_argument("--vocab", type=_count(1), required=True, metavar="V", help="token ids 0 .. V - 1")
    keygen.add_argument("-o", "--output", required=True, metavar="KEY.npy", help="where to write the key")
    keygen.add_argument("--seed", type=_count(0), metavar="S", help=(
        "seed the generator (default: from the operating system); anyone who knows S can rebuild the key"))
    keygen.add_argument("--force", action="store_true", help="overwrite an existing file")

    score = commands.add_parser("score", help="score every sequence of a corpus", description=(
        "For every sequence of INPUT: the statistic detect(tokens, n, k, key, gamma) and its p-value from "
        "the permutation test. INPUT is JSON Lines (.jsonl, .jsonl.gz, or - for standard input), Parquet "
        "(.parquet) or NumPy (.npy, one sequence a row); OUTPUT is Parquet, JSON Lines or CSV (.csv), or - "
        "for standard output, one row per input sequence in input order. Finished shards are kept in "
        "OUTPUT.shards until OUTPUT is written. Exit status: 0 when every row was scored, 1 when a row "
        "failed (its error column says why), 2 for a problem with the command itself or a run that "
        "cannot go on."))
    score.add_argument("input", metavar="INPUT")
    score.add_argument("--key", required=True, metavar="KEY.npy", help="the key: a 2-D float .npy")
    score.add_argument("-o", "--output", required=True, metavar="OUTPUT")
    score.add_argument("--format", choices=("jsonl", "csv"), help="the format of standard output (default: jsonl)")
    _add_settings(score)
    cluster = score.add_mutually_exclusive_group()
    cluster.add_argument("--workers", type=_workers, metavar="N", help=(
        "score on a local Dask cluster of N worker processes; auto: one for every 4 processors"))
    cluster.add_argument("--scheduler", metavar="ADDRESS", help="score on the Dask cluster of this scheduler")
    score.add_argument("--send-key", action="store_true", help=SEND_KEY_HELP)
    score.add_argument("--resume", action="store_true", help="skip the shards an interrupted run finished")
    score.add_argument("--force", action="store_true", help="overwrite an existing OUTPUT")
    score.add_argument("-q", "--quiet", action="store_true",
                       help="no progress and no summary unless a row failed")
    score.add_argument("--progress-every", type=_seconds, default=60.0, metavar="SECONDS", help=(
        "when standard error is not a terminal, a progress line this often (default: 60)"))

    show = commands.add_parser("show", help="show where one sequence follows its key", description=(
        "The alignment of the window that gives the statistic of row N of INPUT, as a table of its steps "
        "(position, token id, key row, cost and the total so far, or a gap), whose totals add up in single "
        "precision to the statistic detect gives; with --png, a picture of every window's statistic along "
        "the sequence, the 1% quantile of null trials and the window found. INPUT is read as trellisk "
        "score reads it. Exit status: 0 when the row was shown, 1 when it cannot be scored, 2 for a "
        "problem with the command."))
    show.add_argument("input", metavar="INPUT")
    show.add_argument("--key", required=True, metavar="KEY.npy", help="the key: a 2-D float .npy")
    show.add_argument("--row", type=_count(0), required=True, metavar="N",
                      help="the row to show, 0-based (the index column of trellisk score's output)")
    _add_settings(show, SHOW_OPTIONS)
    show.add_argument("--png", metavar="PATH", help="draw the picture into PATH (needs the extra trellisk[plot])")
    show.add_argument("--null-trials", type=_count(1), default=NULL_TRIALS, metavar="T", help=(
        f"null trials for the picture's 1%% quantile, at the gap cost of the statistic (default: {NULL_TRIALS})"))
    show.add_argument("--seed", type=_count(0, 2**64 - 1), metavar="S", help=(
        "seed of the null trials' keys, which then come out the same every time (default: from the "
        "operating system; the command says which it used)"))
    show.add_argument("--force", action="store_true", help="overwrite an existing PATH")
    return top


def _add_settings(parser: argparse.ArgumentParser, names: Optional[Sequence[str]] = None) -> None:
    """The flags of the Settings options (of those in `names`, when given), each None when not given."""
    for option in Settings.options():
        if names is not None and option.name not in names:
            continue
        meta = option.metadata
        if meta["kind"] is bool:
            parser.add_argument(meta["flag"], dest=option.name, action="store_true", default=None,
                                help=meta["help"])
            continue
        kind = _number if meta["kind"] is float else str if meta["kind"] is str else \
            _count(meta["least"], meta["most"])
        parser.add_argument(meta["flag"], dest=option.name, type=kind, metavar=meta["metavar"], help=meta["help"])


def keygen(args: argparse.Namespace) -> int:
    try:
        write_key(args.output, args.rows, args.vocab, seed=args.seed, force=args.force)
    except FileExistsError:
        raise UsageError(f"{args.output} exists: pass --force to overwrite it") from None
    except OSError as error:
        raise UsageError(f"cannot write {args.output}: {error.strerror or error}") from None
    print(f"wrote {args.output}: {args.rows:,} rows x {args.vocab:,} ids, float32, readable by its owner only",
          file=sys.stderr)
    return 0


def _output_records(store: ShardStore, shards: int, failures: Dict[int, List[Record]]) -> Iterator[Record]:
    for number in range(shards):
        yield from failures[number] if number in failures else store.read(number)


class Tally:
    """What a run needs to know of all its records: failures, rows beyond the key, and the kind of ids."""

    def __init__(self) -> None:
        self.failed = 0
        self.beyond = 0
        self.ids = IdKind()

    def add(self, records: Iterable[Record]) -> Iterator[Record]:
        for record in records:
            self.failed += record["error"] is not None
            self.beyond += beyond_the_key(record["error"])
            self.ids.add(record["id"])
            yield record

    def count(self, records: Iterable[Record]) -> None:
        for _ in self.add(records):
            pass


@contextlib.contextmanager
def _cluster(args: argparse.Namespace) -> Iterator[Any]:
    """The Dask client that --workers or --scheduler asks for, or None; closed with its cluster at the end."""
    cluster = client = None
    if args.workers is not None:
        cluster, client = start_local_cluster(auto_workers() if args.workers == "auto" else args.workers)
    elif args.scheduler is not None:
        client = connect(args.scheduler)
    try:
        if client is not None and not args.quiet:
            print(f"trellisk score: {dashboard(client)}", file=sys.stderr)
        yield client
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()


def score(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    output = Output(args.output, args.format)
    if args.send_key and args.scheduler is None and args.workers is None:
        raise UsageError("--send-key is for a Dask cluster: use it with --scheduler or --workers")
    if args.resume and output.stdout:
        raise UsageError("--resume needs an OUTPUT file: a run to standard output keeps no shards")
    resuming = args.resume and os.path.isdir(shard_folder(args.output))
    output.check({"the input": args.input, "the key": args.key}, force=args.force, resuming=resuming)
    key = load_key(args.key)
    options = {option.name: getattr(args, option.name) for option in Settings.options()}
    given = {name for name, value in options.items() if value is not None}
    # The reading options do not depend on the row count, which only the opened input tells.
    source = open_input(args.input, Settings.create(key.shape, style="flag", **options), given)
    settings = Settings.create(key.shape, style="flag", rows_total=source.rows, **options)
    problem = key_entry_problems(key, f"key {args.key}")
    if problem:
        print(f"trellisk score: warning: {problem}", file=sys.stderr)
    key_digest = file_digest(args.key)
    record = settings.run_record(input_sha256=source.digest, rows=source.rows, key_sha256=key_digest,
                                 key_shape=key.shape)
    provenance = {"trellisk_corpus": __version__, **record}
    # The cluster comes first, so that a scheduler out of reach leaves nothing behind; it is closed as soon
    # as the scoring is over.
    with contextlib.ExitStack() as cluster:
        run = Run(args, cluster.enter_context(_cluster(args)), settings, key, key_digest, source)
        if output.stdout:
            tally, reasons = _score_to_stdout(run, output, provenance)
        else:
            store = ShardStore.open(args.output, {"format": SHARD_FORMAT, **record}, settings, args.resume)
            try:
                output.remove_leftovers()
                tally, reasons = _score_to_file(run, output, provenance, store, cluster.close)
            finally:
                store.close()
    rows = source.rows or 0
    for number in sorted(reasons):
        print(f"trellisk score: shard {number} (rows from {number * settings.shard_size}) failed: "
              f"{reasons[number]}; rerun with --resume to score it again", file=sys.stderr)
    if tally.beyond and tally.beyond >= min(MANY_BEYOND, rows):
        if source.tokenizer is None:
            cause = "the key and the tokenizer likely do not belong together"
        else:
            cause = (f"the key {args.key} ({settings.vocab_size:,} ids) and the tokenizer {source.tokenizer.path} "
                     f"({source.tokenizer.vocab_size:,} ids) do not belong together")
        print(f"trellisk score: {tally.beyond:,} rows hold token ids outside the key's vocabulary 0 .. "
              f"{settings.vocab_size - 1}: {cause}", file=sys.stderr)
    if tally.failed or not args.quiet:
        seconds = time.perf_counter() - started
        where = "standard output" if output.stdout else args.output
        print(f"trellisk score: {rows - tally.failed:,} rows scored, {tally.failed:,} failed, "
              f"in {seconds:.1f} s: {where}", file=sys.stderr)
    return 1 if tally.failed else 0


def show(args: argparse.Namespace) -> int:
    from . import show as shown_row

    key = load_key(args.key)
    options = {name: getattr(args, name) for name in SHOW_OPTIONS}
    given = {name for name, value in options.items() if value is not None}
    settings = Settings.create(key.shape, style="flag", n_runs=0, **options)
    picture = None if args.png is None else shown_row.picture_problem(args.png, args.force)
    draws = args.png is not None and picture is None
    id_, tokens, error = shown_row.find_row(open_input(args.input, settings, given), args.row)
    problem = error or (shown_row.problem_of(tokens, settings) if tokens is not None else "no tokens")
    if problem is not None:
        print(f"trellisk show: row {args.row} cannot be scored: {problem}", file=sys.stderr)
        return 1
    found = shown_row.inspect(settings, key, args.row, id_, tokens, trials=args.null_trials if draws else 0,
                              windows=draws, seed=args.seed)
    sys.stdout.write(shown_row.table(found))
    if picture is not None:
        raise picture
    if draws:
        shown_row.draw(found, args.png, args.force)
        print(f"trellisk show: drew {args.png}: the null's 1% quantile is {shown_row.null_quantile(found):.6g}, "
              f"from {len(found.nulls)} trials of seed {found.seed}", file=sys.stderr)
    return 0


def _progress(args: argparse.Namespace, rows: Optional[int], done: int = 0) -> Progress:
    mode = "off" if args.quiet else "bar" if sys.stderr.isatty() else "lines"
    return Progress(rows, mode, done=done, every=args.progress_every)


@dataclasses.dataclass
class Run:
    """What scores a run's shards: its settings, its key, its input and where they are scored (client)."""

    args: argparse.Namespace
    client: Any  # a Dask client, or None to score in this process
    settings: Settings
    key: np.ndarray
    key_digest: str
    source: Source

    def outcomes(self, skip: Set[int], progress: Progress) -> Iterator[Outcome]:
        """Every shard not in `skip`, scored here (the progress told of every row) or on the cluster."""
        shards = self.source.shards(self.settings.shard_size, skip=skip)
        key_source: Any = self.key
        if self.client is not None and self.args.send_key:
            print("trellisk score: sending the key to the Dask workers over the cluster's connections "
                  "(unencrypted unless the scheduler uses TLS)", file=sys.stderr)
            key_source = self.client.scatter(np.array(self.key), broadcast=True)
        elif self.client is not None:
            key_source = KeyFile(os.path.abspath(self.args.key), self.key_digest)
        yield from run(self.settings, key_source, shards, self.client, progress)


def _score_to_file(run: Run, output: Output, provenance: Dict[str, Any], store: ShardStore,
                   scored: Callable[[], None]) -> Tuple[Tally, Dict[int, str]]:
    """Scores the shards that `store` lacks into it, then writes OUTPUT; `scored` is called in between."""
    args, settings, source = run.args, run.settings, run.source
    rows = source.rows or 0  # a file tells its rows
    total_shards = (rows + settings.shard_size - 1) // settings.shard_size
    done_rows = sum(min(settings.shard_size, rows - number * settings.shard_size) for number in store.done)
    failures: Dict[int, List[Record]] = {}
    reasons: Dict[int, str] = {}
    tally = Tally()
    for number in store.done:
        tally.count(store.read(number))
    progress = _progress(args, rows, done_rows)
    try:
        for number, records, failure in run.outcomes(store.done, progress):
            tally.count(records)
            if failure is None:
                store.write(number, records)
            else:
                failures[number], reasons[number] = records, failure
    finally:
        progress.close()
    scored()
    has_ids = source.ids == "column" or (source.ids == "any" and tally.ids.seen)
    try:
        output.write(_output_records(store, total_shards, failures), has_ids, tally.ids.kind, provenance,
                     run.settings.locate)
    except UsageError as error:
        raise UsageError(f"{error}; the finished shards are kept in {store.folder}: rerun with --resume to "
                         "write it") from None
    if not failures:
        store.remove()
    return tally, reasons


def _score_to_stdout(run: Run, output: Output, provenance: Dict[str, Any]) -> Tuple[Tally, Dict[int, str]]:
    """Streams the records to standard output in order as their shards finish; nothing is kept for a resume."""
    args, source = run.args, run.source
    reasons: Dict[int, str] = {}
    tally = Tally()

    def records() -> Iterator[Record]:
        progress = _progress(args, source.rows)
        try:
            for number, shard, failure in in_order(run.outcomes(set(), progress)):
                if failure is not None:
                    reasons[number] = failure
                yield from tally.add(shard)
        finally:
            progress.close()

    output.write(records(), source.ids != "never", "string", provenance, run.settings.locate)
    return tally, reasons


class Stopped(KeyboardInterrupt):
    """SIGTERM, raised where the program is, so that it unwinds as for Ctrl-C."""


def _stop(signum: int, frame: Any) -> None:
    raise Stopped


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(argv)
    # SIGTERM unwinds like Ctrl-C, so that a local cluster is shut down; finished shards are on disk already.
    installed = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, _stop) if installed else None
    try:
        return {"keygen": keygen, "score": score, "show": show}[args.command](args)
    except KeyboardInterrupt as stop:
        if args.command == "score" and args.output != "-":
            print(f"trellisk score: interrupted; the finished shards are kept in {shard_folder(args.output)}: "
                  "rerun with --resume to go on", file=sys.stderr)
        elif args.command == "score":
            print("trellisk score: interrupted", file=sys.stderr)
        return 128 + (signal.SIGTERM if isinstance(stop, Stopped) else signal.SIGINT)
    except Exception as error:  # the failures that end a run: one line, status 2; a bug keeps its traceback
        message = plain(error)
        if message is None:
            raise
        print(f"trellisk {args.command}: error: {message}", file=sys.stderr)
        return 2
    finally:
        if installed:
            signal.signal(signal.SIGTERM, previous)


if __name__ == "__main__":
    sys.exit(main())
