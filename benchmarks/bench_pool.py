"""The worker pool's own costs: a call with fewer trials than threads, making the pool, how trials scale, peak memory.

A small call's trials take about a microsecond each, so its time is what the
pool costs to hand out a few pieces of work and wait for them. The memory case
is a test of many windows of a short window (L = 10,000 tokens of 50 ids,
n = 3,054 rows, k = 2), whose full trial needs about 126 MB (its cost table,
as in one detect of the same input): its peak resident size beside that of
the detect, with full and with bounded trials. The scaling case times calls of
1, 2, as many as the processors, 300 and 3,000 trials of about a millisecond
each (L = k = 200, n = 256) on one thread and on all, bounded and full.
Every figure comes from a fresh interpreter, so that TRELLISK_NUM_THREADS is
read when its pool is made; times are the median of several repeats.

    python benchmarks/bench_pool.py           # about half a minute
    python benchmarks/bench_pool.py --quick   # a few seconds
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap

SMALL_CALLS = textwrap.dedent("""
    import json, sys, time
    import trellisk
    n_runs, calls, repeats = json.loads(sys.argv[1])
    args = ([1, 2, 3, 4], 2, 2, 8, -1.0)
    start = time.perf_counter()
    trellisk.permutation_test_parallel(*args, 0)  # makes the pool
    made = time.perf_counter() - start
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            trellisk.permutation_test_parallel(*args, n_runs)
        times.append((time.perf_counter() - start) / calls)
    print(json.dumps([made, sorted(times)[len(times) // 2]]))
""")

MEMORY = textwrap.dedent("""
    import json, sys, time
    import trellisk

    def kib(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field))

    call, n_runs = json.loads(sys.argv[1])
    length, n, k, vocab_size = 10_000, 3_054, 2, 50
    tokens = [i % vocab_size for i in range(length)]
    xi = [[0.5] * vocab_size] * n
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from here
    before = kib("VmRSS:")
    start = time.perf_counter()
    if call == "detect":
        trellisk.detect(tokens, n, k, xi, 0.0)
    else:
        trellisk.permutation_test_parallel(tokens, n, k, vocab_size, -25.0, n_runs)
    print(json.dumps([kib("VmHWM:") - before, time.perf_counter() - start]))
""")


SCALING = textwrap.dedent("""
    import json, random, sys, time
    import trellisk
    sizes, seconds = json.loads(sys.argv[1])
    length, n, k, vocab_size = 200, 256, 200, 50_272
    rng = random.Random(11)
    tokens = [rng.randrange(vocab_size) for _ in range(length)]
    # test_result at the median of the statistic over a few random keys (ids renumbered densely:
    # only the entries at the text's ids are read).
    ids = {t: i for i, t in enumerate(dict.fromkeys(tokens))}
    dense = [ids[t] for t in tokens]
    null = sorted(trellisk.detect(dense, n, k, [[rng.randrange(2**24) * 2.0**-24 for _ in ids]
                                                for _ in range(n)], 0.0) for _ in range(5))
    args = (tokens, n, k, vocab_size, null[2])
    trellisk.permutation_test_parallel(*args, 3000)  # the pool made and the approximate costs proven
    result = []
    for n_runs in sizes:
        times = []
        deadline = time.perf_counter() + seconds
        while len(times) < 5 or time.perf_counter() < deadline:
            start = time.perf_counter()
            trellisk.permutation_test_parallel(*args, n_runs)
            times.append(time.perf_counter() - start)
        result.append(sorted(times)[len(times) // 2])
    print(json.dumps(result))
""")


def scaling(cpus, quick):
    sizes = [1, 2, cpus, 300, 3000]
    seconds = 0.3 if quick else 1.5
    repeats = 1 if quick else 3
    print(f"\nTrials of one call, L = k = 200, n = 256, vocab_size = 50,272, random tokens, test_result at the "
          f"null median; median time of a call, best of {repeats} fresh interpreters\n")
    header = f"{'trials':>7}  {'path':<8}" + f"{'1 thread':>12}{f'{cpus} threads':>13}{'speed-up':>10}"
    print(header)
    print("-" * len(header))
    for trials in ("bounded", "full"):
        settings = {"TRELLISK_TRIALS": "full"} if trials == "full" else {}
        best = {}
        for _ in range(repeats):
            for threads in (1, cpus):
                times = child(SCALING, [sizes, seconds], threads, **settings)
                best[threads] = times if threads not in best else [min(a, b) for a, b in zip(best[threads], times)]
        for i, n_runs in enumerate(sizes):
            one, many = best[1][i], best[cpus][i]
            print(f"{n_runs:>7}  {trials:<8}{one * 1e3:>9.3f} ms{many * 1e3:>10.3f} ms{one / many:>9.2f}x", flush=True)


def child(script, argument, threads, **settings):
    env = dict(os.environ, TRELLISK_NUM_THREADS=str(threads))
    env.pop("TRELLISK_TRIALS", None)
    env.update(settings)
    out = subprocess.run([sys.executable, "-c", script, json.dumps(argument)], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer calls, no 1,024-thread pool")
    args = parser.parse_args()
    cpus = len(os.sched_getaffinity(0))
    calls, repeats = (200, 3) if args.quick else (2000, 7)
    pools = [1, cpus] if args.quick else [1, cpus, 1024]

    print(f"A call of 1, 4 or 14 trials of about 1 us each, on pools of {', '.join(map(str, pools))} threads; "
          f"{cpus} processors available\n")
    header = f"{'threads':>8}{'pool made in':>14}" + "".join(f"{f'{r} trials':>14}" for r in (1, 4, 14))
    print(header)
    print("-" * len(header))
    for threads in pools:
        line = ""
        made = None
        for n_runs in (1, 4, 14):
            made, seconds = child(SMALL_CALLS, [n_runs, calls if threads < 1024 else calls // 4, repeats], threads)
            line += f"{seconds * 1e6:>11.1f} us"
        print(f"{threads:>8}{made * 1e3:>11.2f} ms" + line, flush=True)

    scaling(cpus, args.quick)

    n_runs = 15
    print(f"\nPeak memory above the inputs, a full trial of about 126 MB, {cpus} threads")
    detect_kib, detect_s = child(MEMORY, ["detect", 0], cpus)
    print(f"  detect:                                  {detect_kib / 1024:7.1f} MiB in {detect_s:.2f} s")
    for trials in ("full", "bounded"):
        settings = {"TRELLISK_TRIALS": "full"} if trials == "full" else {}
        test_kib, test_s = child(MEMORY, ["test", n_runs], cpus, **settings)
        print(f"  permutation test, {n_runs} {trials + ' trials:':<16}{test_kib / 1024:7.1f} MiB in {test_s:.2f} s "
              f"({test_kib / detect_kib:.2f}x one detect)")


if __name__ == "__main__":
    main()
