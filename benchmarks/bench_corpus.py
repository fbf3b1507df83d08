"""Sequences a second of `trellisk score` (locally and on local Dask clusters) against a plain Python loop.

(a) a plain loop over detect and permutation_test_parallel, the tokens in memory, the key memory-mapped;
(b) `trellisk score` on one machine, in the calling process; (c) `--workers 1, 2, 4`. Each at
L = 200, n = 256, vocabulary 50,272 with n_runs = 99 and 999, and at L = 30 with n_runs = 99. Then
`--stop-after 20` against the fixed test at n_runs = 999: trials and time on texts that ignore the key,
and the decisions at p <= 0.01 on texts that follow it.

Then the engine (trellisk_corpus._engine, which the command is to run through) against the yardstick of
one single-thread process per processor (TRELLISK_NUM_THREADS=1, all on the engine's processors, or with
--pin-each each pinned to one of them), each a
plain loop of detect and one-trial permutation_test_parallel calls over its share of the rows (every P-th
row, in index order): on mixed texts of about 200 ids (a tenth made to follow the key and then edited at
20%, the rest from a Zipf background), once with --stop-after 20 (the yardstick running exactly the trials
the one-at-a-time rule needs) and once with the fixed 999, in turns and repeated; with the engine's peak
memory beside the key and the 256 MiB it may take beyond it (`--part engine` runs this part alone). Both
sides also report the processor time they took a text, which other work on a shared machine changes far
less than their rates.

The command's rate is its steady rate: the difference of two runs (all sequences and a fifth of them)
over the difference of their times, so that the fixed cost of a run (reading the key, starting a cluster)
does not count; the time of the full run is shown beside it. Every run is a fresh process, and every
time the best of --repeats runs, since other work on the machine only ever adds time.

    python benchmarks/bench_corpus.py               # full run, about fifteen minutes on 15 processors
    python benchmarks/bench_corpus.py --quick       # a tenth of the sequences, one run each
    python benchmarks/bench_corpus.py --repeats 3   # steadier figures on a busy machine
    python benchmarks/bench_corpus.py --part engine --processors 8   # the engine part on 8 processors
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

# The engine against the yardstick: (test, n_runs, stop_after, texts of a full run).
ENGINE_CASES = [("stop_after 20", 999, 20, 10_000), ("fixed 999", 999, None, 1_000)]
ENGINE_REPEATS = 3
MIXED_LENGTH, MIXED_KEYED, MIXED_EDITS, CANDIDATES = 200, 0.1, 0.2, 8
# Every process says when it has read its inputs and waits for the word to start, which all get at once, so
# that the yardstick's processes run side by side from the first row; a run's time ends with its last process.

YARDSTICK = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    import trellisk
    tokens_path, offsets_path, key_path, share, shares, n_runs, stop_after = json.loads(sys.argv[1])
    tokens, offsets = np.load(tokens_path), np.load(offsets_path)
    key = np.load(key_path, mmap_mode="r")
    n, vocab_size = key.shape
    rows = [tokens[offsets[i]:offsets[i + 1]] for i in range(share, len(offsets) - 1, shares)]
    trials = 0
    print("ready", flush=True)
    sys.stdin.readline()
    cpu = time.process_time()
    for row in rows:
        k = len(row)
        statistic = trellisk.detect(row, n, k, key, 0.0)
        hits = 0
        for _ in range(n_runs):
            trials += 1
            hits += trellisk.permutation_test_parallel(row, n, k, vocab_size, statistic, 1) == 1.0
            if stop_after is not None and hits == stop_after:
                break
    print(json.dumps([time.time(), trials, time.process_time() - cpu]))
""")

ENGINE = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    from trellisk_corpus import _engine
    tokens_path, offsets_path, key_path, n_runs, stop_after = json.loads(sys.argv[1])
    tokens, offsets = np.load(tokens_path), np.load(offsets_path)
    key = np.load(key_path, mmap_mode="r")

    def resident():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) * 1024

    engine = _engine.Engine(key, key.shape[0], n_runs=n_runs, stop_after=stop_after)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from here
    before = resident()
    print("ready", flush=True)
    sys.stdin.readline()
    cpu = time.process_time()
    engine.add(tokens, offsets, 0)
    trials = 0
    while engine.pending:
        trials += sum(row[3] for row in engine.step(0.1))
    ended, cpu = time.time(), time.process_time() - cpu
    with open("/proc/self/status") as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024
    print(json.dumps([ended, trials, peak - before, engine.threads, cpu, engine.trials_run]))
""")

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


def mixed_texts(folder, key, count, rng):
    """Texts of about MIXED_LENGTH ids: a tenth, at random places, follows the key (the best of CANDIDATES
    Zipf ids for key row t mod n at step t) and is then edited at MIXED_EDITS; the rest are Zipf background.
    Saved as a flat array of ids and one of offsets, the layout the engine reads. (Keyed texts at every
    tenth place would all fall to a few of the yardstick's processes, which take every P-th text.)"""
    n, vocab_size = key.shape
    weights = 1.0 / np.arange(1, vocab_size + 1)
    background = weights / weights.sum()
    keyed = set(rng.choice(count, size=round(count * MIXED_KEYED), replace=False).tolist())
    texts = []
    for i in range(count):
        if i in keyed:
            candidates = rng.choice(vocab_size, size=(MIXED_LENGTH, CANDIDATES), p=background)
            values = key[(np.arange(MIXED_LENGTH) % n)[:, None], candidates]
            tokens = candidates[np.arange(MIXED_LENGTH), values.argmax(axis=1)]
            out = []  # substitutions, insertions and deletions alike
            for token, edit, how, fresh in zip(tokens.tolist(), rng.random(MIXED_LENGTH) < MIXED_EDITS,
                                               rng.integers(0, 3, MIXED_LENGTH).tolist(),
                                               rng.choice(vocab_size, MIXED_LENGTH, p=background).tolist()):
                if not edit:
                    out.append(token)
                elif how == 0:
                    out.append(fresh)
                elif how == 1:
                    out += [fresh, token]
            texts.append(np.array(out, dtype=np.int64))
        else:
            texts.append(rng.choice(vocab_size, MIXED_LENGTH, p=background).astype(np.int64))
    tokens_path = os.path.join(folder, f"mixed-{count}-tokens.npy")
    offsets_path = os.path.join(folder, f"mixed-{count}-offsets.npy")
    np.save(tokens_path, np.concatenate(texts))
    np.save(offsets_path, np.concatenate([[0], np.cumsum([len(t) for t in texts])]).astype(np.int64))
    return tokens_path, offsets_path


def started_together(commands, env, folder):
    """Runs the commands side by side from the moment all have read their inputs: (seconds from then to the
    last one's end, the JSON each printed last). Both sides run in the folder of their inputs, so that they
    import the installed package, not a checkout's."""
    processes = [subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
                                  cwd=folder) for command in commands]
    for process in processes:
        if process.stdout.readline() != "ready\n":
            sys.exit("a benchmark process failed")
    start = time.time()
    for process in processes:
        process.stdin.write("go\n")
        process.stdin.close()
    results = [json.loads(process.stdout.read()) for process in processes]
    if any(process.wait() for process in processes):
        sys.exit("a benchmark process failed")
    return max(result[0] for result in results) - start, results


def yardstick(tokens, offsets, key, n_runs, stop_after, processors, pin_each):
    """(seconds, trials, processor seconds) of one single-thread process per processor: all on the processors
    given, or each pinned to its own."""
    env = dict(os.environ, TRELLISK_NUM_THREADS="1")
    every = ",".join(map(str, processors))
    seconds, results = started_together(
        [["taskset", "-c", str(cpu) if pin_each else every, sys.executable, "-c", YARDSTICK,
          json.dumps([tokens, offsets, key, share, len(processors), n_runs, stop_after])]
         for share, cpu in enumerate(processors)], env, os.path.dirname(tokens))
    return seconds, sum(trials for _, trials, _ in results), sum(cpu for _, _, cpu in results)


def engine_run(tokens, offsets, key, n_runs, stop_after, processors):
    """(seconds, trials counted, peak bytes beyond the start, threads, processor seconds, trials run) of the
    engine on every processor."""
    env = dict(os.environ, TRELLISK_NUM_THREADS=str(len(processors)))
    seconds, [(_, trials, peak, threads, cpu, run)] = started_together(
        [["taskset", "-c", ",".join(map(str, processors)), sys.executable, "-c", ENGINE,
          json.dumps([tokens, offsets, key, n_runs, stop_after])]], env, os.path.dirname(tokens))
    return seconds, trials, peak, threads, cpu, run


def engine_against_yardstick(folder, key_path, quick, repeats, processors, pin_each):
    key = np.load(key_path, mmap_mode="r")
    key_mib = key.nbytes / 2**20
    pinned = "each pinned to its processor" if pin_each else "all on the engine's processors"
    print(f"\nThe engine against the yardstick ({len(processors)} single-thread processes, {pinned}), mixed texts of about {MIXED_LENGTH} ids ({MIXED_KEYED:.0%} keyed and edited at "
          f"{MIXED_EDITS:.0%}), key {key.shape[0]} x {key.shape[1]:,}; texts a second, {repeats} runs each, "
          "in turns")
    rng = np.random.default_rng(19)
    verdicts = []
    for name, n_runs, stop_after, count in ENGINE_CASES:
        count = count // 10 if quick else count
        tokens, offsets = mixed_texts(folder, np.asarray(key), count, rng)
        plain, fast, peaks, plain_cpu, fast_cpu = [], [], [], [], []
        for _ in range(repeats):
            seconds, plain_trials, cpu = yardstick(tokens, offsets, key_path, n_runs, stop_after, processors,
                                                   pin_each)
            plain.append(count / seconds)
            plain_cpu.append(cpu / count)
            seconds, engine_trials, peak, threads, cpu, engine_run_trials = engine_run(
                tokens, offsets, key_path, n_runs, stop_after, processors)
            fast.append(count / seconds)
            fast_cpu.append(cpu / count)
            peaks.append(peak / 2**20)
        ratios = [f / p for f, p in zip(fast, plain)]
        target = 0.85 if stop_after else 0.95
        print(f"  {name}, {count} texts: yardstick {min(plain):.1f}-{max(plain):.1f}, engine "
              f"{min(fast):.1f}-{max(fast):.1f} ({threads} threads): engine / yardstick {min(ratios):.2f}-"
              f"{max(ratios):.2f} by run, {np.median(fast) / np.median(plain):.2f} of the medians (target >= "
              f"{target})", flush=True)
        print(f"    processor time a text: yardstick {1e3 * min(plain_cpu):.1f}-{1e3 * max(plain_cpu):.1f} ms, "
              f"engine {1e3 * min(fast_cpu):.1f}-{1e3 * max(fast_cpu):.1f} ms; trials a text "
              f"{plain_trials / count:.1f} against {engine_trials / count:.1f} (run: "
              f"{engine_run_trials / count:.1f}, {engine_run_trials / engine_trials - 1:+.1%}); engine peak "
              f"{max(peaks):.0f} MiB beyond its start (the key is {key_mib:.0f} MiB: limit {key_mib + 256:.0f})",
              flush=True)
        verdicts.append(np.median(fast) / np.median(plain) >= target)
    return verdicts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the sequences, for a smoke test")
    parser.add_argument("--part", choices=("all", "throughput", "sequential", "engine"), default="all",
                        help="which part to run (default: all)")
    parser.add_argument("--repeats", type=int, help="runs of each measurement, the best kept (default: 2, "
                                                     "1 with --quick)")
    parser.add_argument("--processors", type=int, help="the engine part on the first P processors only (one "
                                                           "yardstick process each, P engine threads)")
    parser.add_argument("--pin-each", action="store_true",
                        help="pin each yardstick process to a processor of its own, which makes it wait for the "
                             "busiest processor on a shared machine (default: all on the same processors)")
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
        paths = write_texts(folder, np.load(key_path), rng) if args.part != "engine" else {}
        print(f"{len(os.sched_getaffinity(0))} processors available; TRELLISK_NUM_THREADS "
              f"{os.environ.get('TRELLISK_NUM_THREADS', 'unset')} for the plain loop and the local path\n")
        if args.part in ("all", "throughput"):
            throughput(folder, paths, key_path, args.quick, repeats)
        if args.part in ("all", "sequential"):
            sequential(folder, paths, key_path, args.quick)
        if args.part in ("all", "engine"):
            available = sorted(os.sched_getaffinity(0))
            engine_against_yardstick(folder, key_path, args.quick, args.repeats or (1 if args.quick else
                                                                                    ENGINE_REPEATS),
                                     available[:args.processors] if args.processors else available,
                                     args.pin_each)


if __name__ == "__main__":
    main()
