"""Sequences a second of `trellisk score` (locally and on local Dask clusters) against a plain Python loop.

(a) a plain loop over detect and permutation_test_parallel, the tokens in memory, the key memory-mapped;
(b) `trellisk score` on one machine, in the calling process; (c) `--workers 1, 2, 4`. Each at
L = 200, n = 256, vocabulary 50,272 with n_runs = 99 and 999, and at L = 30 with n_runs = 99. Then
`--stop-after 20` against the fixed test at n_runs = 999: trials and time on texts that ignore the key,
and the decisions at p <= 0.01 on texts that follow it.

The command's rate is its steady rate: the difference of two runs (all sequences and a fifth of them)
over the difference of their times, so that the fixed cost of a run (reading the key, starting a cluster)
does not count; the time of the full run is shown beside it. Every run is a fresh process, and every
time the best of --repeats runs, since other work on the machine only ever adds time.

    python benchmarks/bench_corpus.py               # full run, about fifteen minutes on 15 processors
    python benchmarks/bench_corpus.py --quick       # a tenth of the sequences, one run each
    python benchmarks/bench_corpus.py --repeats 3   # steadier figures on a busy machine
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

N, VOCAB_SIZE = 256, 50_272
# (L, n_runs, the most sequences a full run takes). The last, the statistic alone on one thread, shows
# what the command adds to each sequence apart from the trials.
CASES = [(200, 999, 3000), (200, 99, 20000), (30, 99, 60000), (30, 0, 60000)]
# A full run scores as many sequences as the plain loop takes this long for (a tenth with --quick), so
# that the figures stay comparable as the trials get faster.
PLAIN_SECONDS = 10.0
WORKERS = (1, 2, 4)
STOP_AFTER, SEQUENTIAL_RUNS, SEQUENTIAL_TEXTS = 20, 999, 1000

PLAIN_LOOP = textwrap.dedent("""
    import sys, time
    import numpy as np
    import trellisk
    tokens = np.load(sys.argv[1])  # rows of a memory map would cost a memmap object each
    key = np.load(sys.argv[2], mmap_mode="r")
    n_runs = int(sys.argv[3])
    n, vocab_size = key.shape
    started = time.perf_counter()
    for row in tokens:
        k = len(row)
        statistic = trellisk.detect(row, n, k, key, 0.0)
        if n_runs:
            p = trellisk.permutation_test_parallel(row, n, k, vocab_size, statistic, n_runs)
    print(time.perf_counter() - started)
""")


def write_texts(folder, key, rng):
    """Null texts (uniform ids, no key) of each length, and keyed ones as the quickstart makes them."""
    paths = {}
    for length in sorted({case[0] for case in CASES}):
        count = max(case[2] for case in CASES if case[0] == length)
        paths["null", length] = os.path.join(folder, f"null-{length}.npy")
        np.save(paths["null", length], rng.integers(0, VOCAB_SIZE, (max(count, SEQUENTIAL_TEXTS), length)))
    # At step t the keyed source takes, of 8 candidate ids, the one with the largest entry in key row t.
    candidates = rng.integers(0, VOCAB_SIZE, (SEQUENTIAL_TEXTS, 200, 8))
    rows = np.arange(200) % N
    values = key[rows[None, :, None], candidates]
    keyed = np.take_along_axis(candidates, values.argmax(axis=2)[..., None], axis=2)[..., 0]
    paths["keyed", 200] = os.path.join(folder, "keyed-200.npy")
    np.save(paths["keyed", 200], keyed)
    return paths


def first_rows(folder, path, count):
    """The first `count` rows of an .npy as a file of its own."""
    out = os.path.join(folder, f"{os.path.basename(path)[:-4]}-{count}.npy")
    if not os.path.exists(out):
        np.save(out, np.load(path, mmap_mode="r")[:count])
    return out


def plain_loop(tokens, key, n_runs):
    out = subprocess.run([sys.executable, "-c", PLAIN_LOOP, tokens, key, str(n_runs)], check=True,
                         capture_output=True, text=True)
    return float(out.stdout)


def command(folder, tokens, key, options):
    """Runs `trellisk score`; returns (wall seconds, its output rows)."""
    out = os.path.join(folder, "out.jsonl")
    argv = [sys.executable, "-m", "trellisk_corpus", "score", tokens, "--key", key, "-o", out, "--quiet"]
    started = time.perf_counter()
    subprocess.run(argv + [str(option) for option in options], check=True, stdin=subprocess.DEVNULL)
    seconds = time.perf_counter() - started
    with open(out) as f:
        rows = [json.loads(line) for line in f]
    os.unlink(out)
    return seconds, rows


def steady_rate(folder, tokens, key, count, options, repeats):
    """(sequences a second once running, seconds of the whole run of `count` sequences)."""
    small = max(1, count // 5)
    whole = min(command(folder, first_rows(folder, tokens, count), key, options)[0] for _ in range(repeats))
    part = min(command(folder, first_rows(folder, tokens, small), key, options)[0] for _ in range(repeats))
    return (count - small) / max(whole - part, 1e-9), whole


def throughput(folder, paths, key, quick, repeats):
    print(f"Sequences a second, n = {N}, vocabulary {VOCAB_SIZE:,}, texts that ignore the key "
          f"(steady rate; the full run's time in brackets)\n")
    header = f"{'L':>4} {'n_runs':>6} {'texts':>6}  {'plain loop':>10}  {'score local':>18}" + "".join(
        f"  {f'--workers {w}':>18}" for w in WORKERS)
    print(header)
    print("-" * len(header))
    verdicts = []
    for length, n_runs, most in CASES:
        probe = first_rows(folder, paths["null", length], max(10, most // 200))
        per_text = plain_loop(probe, key, n_runs) / (max(10, most // 200))
        count = int(min(most, max(20, PLAIN_SECONDS / (10 if quick else 1) / per_text)))
        tokens = first_rows(folder, paths["null", length], count)
        plain = count / min(plain_loop(tokens, key, n_runs) for _ in range(repeats))
        line = f"{length:>4} {n_runs:>6} {count:>6}  {plain:>10.1f}"
        local, seconds = steady_rate(folder, paths["null", length], key, count, ["--n-runs", n_runs], repeats)
        line += f"  {local:>8.1f} ({seconds:5.1f} s)"
        best = 0.0
        for workers in WORKERS:
            shard = max(1, count // (8 * workers))  # several shards for every worker
            rate, seconds = steady_rate(folder, paths["null", length], key, count,
                                        ["--n-runs", n_runs, "--workers", workers, "--shard-size", shard],
                                        repeats)
            best = max(best, rate)
            line += f"  {rate:>8.1f} ({seconds:5.1f} s)"
        print(line, flush=True)
        if n_runs == 0:
            verdicts.append(f"L = {length}, the statistic alone: the command adds "
                            f"{1e6 / local - 1e6 / plain:.0f} us to each sequence ({1e6 / plain:.0f} us a "
                            "sequence in the plain loop)")
            continue
        verdicts.append(f"L = {length}, n_runs = {n_runs}: local {local / plain:.3f} x the plain loop "
                        f"(target >= 0.95), best worker count {best / plain:.2f} x "
                        f"(target {'>= 0.9' if length >= 200 else '> 1'})")
    print()
    for line in verdicts:
        print(line)


def sequential(folder, paths, key, quick):
    texts = SEQUENTIAL_TEXTS // 10 if quick else SEQUENTIAL_TEXTS
    print(f"\n--stop-after {STOP_AFTER} against the fixed test, n_runs = {SEQUENTIAL_RUNS}, L = 200, "
          f"{texts} texts of each kind")
    null = first_rows(folder, paths["null", 200], texts)
    fixed_s, fixed = command(folder, null, key, ["--n-runs", SEQUENTIAL_RUNS])
    seq_s, seq = command(folder, null, key, ["--n-runs", SEQUENTIAL_RUNS, "--stop-after", STOP_AFTER])
    fixed_trials = sum(r["trials"] for r in fixed) / texts
    seq_trials = sum(r["trials"] for r in seq) / texts
    one_at_a_time = STOP_AFTER * (1 + np.log(SEQUENTIAL_RUNS / STOP_AFTER))
    print(f"  null texts:  fixed {fixed_trials:.0f} trials a text in {fixed_s:.1f} s; sequential "
          f"{seq_trials:.1f} trials a text in {seq_s:.1f} s: {fixed_trials / seq_trials:.1f}x fewer trials "
          f"(target >= 7), {fixed_s / seq_s:.1f}x less time (target >= 5)")
    print(f"               one trial at a time would average about {one_at_a_time:.0f} trials: batching costs "
          f"{seq_trials / one_at_a_time - 1:+.0%} trials")
    keyed = first_rows(folder, paths["keyed", 200], texts)
    _, fixed = command(folder, keyed, key, ["--n-runs", SEQUENTIAL_RUNS])
    _, seq = command(folder, keyed, key, ["--n-runs", SEQUENTIAL_RUNS, "--stop-after", STOP_AFTER])
    decided = [r["p_value"] <= 0.01 for r in fixed]
    same = sum(a == (b["p_value"] <= 0.01) for a, b in zip(decided, seq))
    print(f"  keyed texts: {sum(decided)} of {texts} detected at p <= 0.01 by the fixed test; the sequential "
          f"test makes the same decision on {same} of {texts} (target: all)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the sequences, for a smoke test")
    parser.add_argument("--part", choices=("all", "throughput", "sequential"), default="all",
                        help="which half to run (default: all)")
    parser.add_argument("--repeats", type=int, help="runs of each measurement, the best kept (default: 2, "
                                                     "1 with --quick)")
    args = parser.parse_args()
    repeats = args.repeats or (1 if args.quick else 2)
    try:
        import distributed  # noqa: F401
    except ImportError:
        sys.exit("this benchmark needs Dask: pip install '.[dask]'")
    rng = np.random.default_rng(2024)
    with tempfile.TemporaryDirectory() as folder:
        key_path = os.path.join(folder, "key.npy")
        # A seeded key, so that runs score the same texts against the same key: with texts that share a
        # key, their p-values, and so the sequential test's trials, move together with that key.
        subprocess.run([sys.executable, "-m", "trellisk_corpus", "keygen", "--rows", str(N), "--vocab",
                        str(VOCAB_SIZE), "-o", key_path, "--seed", "2024"], check=True, capture_output=True)
        paths = write_texts(folder, np.load(key_path), rng)
        print(f"{len(os.sched_getaffinity(0))} processors available; TRELLISK_NUM_THREADS "
              f"{os.environ.get('TRELLISK_NUM_THREADS', 'unset')} for the plain loop and the local path\n")
        if args.part != "sequential":
            throughput(folder, paths, key_path, args.quick, repeats)
        if args.part != "throughput":
            sequential(folder, paths, key_path, args.quick)


if __name__ == "__main__":
    main()
