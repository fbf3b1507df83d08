"""The `trellisk` command: `keygen` draws a key, `score` scores every sequence of a corpus against it."""

import argparse
import os
import signal
import sys
import threading
import time
from typing import Any, Dict, Iterator, List, Optional, Sequence

import numpy as np

from .errors import UsageError
from .inputs import PARQUET_NEEDS, open_input
from .keys import file_digest, load_key, write_key
from .outputs import (OPTION_FLAGS, OUTPUT_FORMATS, SHARD_FORMAT, ShardStore, output_format, shard_folder,
                      write_output)
from .progress import Progress
from .rows import KeyFile, Record, make_settings
from .runners import connect, run_here, run_on_cluster, start_local_cluster

SEND_KEY_HELP = ("send the key itself to the Dask workers, over the cluster's connections (unencrypted unless "
                 "the scheduler uses TLS), instead of each worker opening KEY from its own file system")


def _count(least: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = least - 1
        if value < least:
            raise argparse.ArgumentTypeError(f"expected an integer of at least {least}, not {text!r}")
        return value

    return parse


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="trellisk", description="Score token sequences against a secret key.")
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
        "the permutation test. INPUT is JSON Lines (.jsonl, .jsonl.gz), Parquet (.parquet) or NumPy "
        "(.npy, one sequence a row); OUTPUT is Parquet, JSON Lines or CSV (.csv), one row per input "
        "sequence in input order. Finished shards are kept in OUTPUT.shards until OUTPUT is written. "
        "Exit status: 0 when every row was scored, 1 when a row failed (its error column says why), "
        "2 for a problem with the command itself."))
    score.add_argument("input", metavar="INPUT")
    score.add_argument("--key", required=True, metavar="KEY.npy", help="the key: a 2-D float .npy")
    score.add_argument("-o", "--output", required=True, metavar="OUTPUT")
    score.add_argument("--n-runs", type=_count(0), default=999, metavar="R",
                       help="trials of the permutation test; 0 for the statistic alone (default: 999)")
    score.add_argument("--window", type=_count(1), metavar="K", help="window length k (default: the sequence)")
    score.add_argument("--rows", type=_count(1), metavar="N", help="key rows taking part (default: all)")
    score.add_argument("--gamma", type=float, default=0.0,
                       help="gap cost; a p-value is valid for 0 only (default: 0)")
    score.add_argument("--stop-after", type=_count(1), metavar="H", help=(
        "sequential p-values: stop a test at its H-th trial at or below the statistic"))
    score.add_argument("--field", default="tokens", metavar="NAME", help="the token field (default: tokens)")
    score.add_argument("--id-field", default="id", metavar="NAME", help="the id field (default: id)")
    score.add_argument("--shard-size", type=_count(1), default=1000, metavar="S",
                       help="sequences a shard (default: 1000)")
    cluster = score.add_mutually_exclusive_group()
    cluster.add_argument("--workers", type=_count(1), metavar="N",
                         help="score on a local Dask cluster of N worker processes")
    cluster.add_argument("--scheduler", metavar="ADDRESS", help="score on the Dask cluster of this scheduler")
    score.add_argument("--send-key", action="store_true", help=SEND_KEY_HELP)
    score.add_argument("--resume", action="store_true", help="skip the shards an interrupted run finished")
    score.add_argument("--quiet", action="store_true", help="no progress bar and no summary unless a row failed")
    return top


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
    """What the output needs to know of all its records before writing: failures and the kind of ids."""

    def __init__(self) -> None:
        self.failed = 0
        self.ids = False
        self.integer_ids = True

    def add(self, records: List[Record]) -> None:
        for record in records:
            self.failed += record["error"] != ""
            if record["id"] is not None:
                self.ids = True
                self.integer_ids = self.integer_ids and isinstance(record["id"], int)


def score(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    ending = output_format(args.output)
    if ending is None:
        raise UsageError(f"output {args.output}: unknown format (expected a name ending in "
                         f"{', '.join(OUTPUT_FORMATS)})")
    if OUTPUT_FORMATS[ending] == "parquet":
        try:
            import pyarrow.parquet  # noqa: F401
        except ImportError:
            raise UsageError(f"writing {args.output} needs {PARQUET_NEEDS}") from None
    if args.send_key and args.scheduler is None and args.workers is None:
        raise UsageError("--send-key is for a Dask cluster: use it with --scheduler or --workers")
    key = load_key(args.key)
    settings = make_settings(key, n_runs=args.n_runs, window=args.window, rows=args.rows, gamma=args.gamma,
                             stop_after=args.stop_after, names=OPTION_FLAGS)
    source = open_input(args.input, args.field, args.id_field, settings.vocab_size)
    rows = source.rows
    assert rows is not None  # files always tell
    key_digest = file_digest(args.key)
    manifest = {"format": SHARD_FORMAT, "input": {"sha256": source.digest, "rows": rows},
                "key": {"sha256": key_digest, "shape": list(key.shape)},
                "options": dict(settings.options(), field=args.field, id_field=args.id_field,
                                shard_size=args.shard_size)}

    cluster = client = None
    if args.workers is not None:
        cluster, client = start_local_cluster(args.workers)
    elif args.scheduler is not None:
        client = connect(args.scheduler)
    try:
        store = ShardStore(shard_folder(args.output), manifest, args.resume)
        total_shards = (rows + args.shard_size - 1) // args.shard_size
        done_rows = sum(min(args.shard_size, rows - number * args.shard_size) for number in store.done)
        progress = Progress(rows, enabled=not args.quiet and sys.stderr.isatty(), done=done_rows)
        shards = source.shards(args.shard_size, skip=store.done)
        if client is None:
            outcomes = run_here(settings, key, shards)
        else:
            if args.send_key:
                print("trellisk score: sending the key to the Dask workers over the cluster's connections "
                      "(unencrypted unless the scheduler uses TLS)", file=sys.stderr)
                key_source: Any = client.scatter(np.array(key), broadcast=True)
            else:
                key_source = KeyFile(os.path.abspath(args.key), key_digest)
            outcomes = run_on_cluster(client, settings, key_source, shards)
        failures: Dict[int, List[Record]] = {}
        reasons: Dict[int, str] = {}
        tally = Tally()
        for number in store.done:
            tally.add(store.read(number))
        try:
            for number, records, failure in outcomes:
                tally.add(records)
                if failure is None:
                    store.write(number, records)
                else:
                    failures[number], reasons[number] = records, failure
                progress.advance(len(records))
        finally:
            progress.close()
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()

    has_ids = source.ids == "column" or (source.ids == "any" and tally.ids)
    failed_rows = tally.failed
    try:
        write_output(args.output, _output_records(store, total_shards, failures), has_ids, tally.integer_ids)
    except OSError as error:
        raise UsageError(f"cannot write {args.output}: {error.strerror or error}; the finished shards are kept "
                         f"in {store.folder}: rerun with --resume to write it") from None
    if not failures:
        store.remove()
    for number in sorted(reasons):
        print(f"trellisk score: shard {number} (rows from {number * args.shard_size}) failed: {reasons[number]}; "
              "rerun with --resume to score it again", file=sys.stderr)
    if failed_rows or not args.quiet:
        seconds = time.perf_counter() - started
        print(f"trellisk score: {rows - failed_rows:,} rows scored, {failed_rows:,} failed, "
              f"in {seconds:.1f} s: {args.output}", file=sys.stderr)
    return 1 if failed_rows else 0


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
        return keygen(args) if args.command == "keygen" else score(args)
    except UsageError as error:
        print(f"trellisk {args.command}: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt as stop:
        if args.command == "score":
            print(f"trellisk score: interrupted; the finished shards are kept in {shard_folder(args.output)}: "
                  "rerun with --resume to go on", file=sys.stderr)
        return 128 + (signal.SIGTERM if isinstance(stop, Stopped) else signal.SIGINT)
    finally:
        if installed:
            signal.signal(signal.SIGTERM, previous)


if __name__ == "__main__":
    sys.exit(main())
