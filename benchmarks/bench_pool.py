"""The worker pool's own costs: a call with fewer trials than threads, making the pool, peak memory of a test.

A small call's trials take about a microsecond each, so its time is what the
pool costs to hand out a few pieces of work and wait for them. The memory case
is a test of many windows of a short window (L = 10,000 tokens of 50 ids,
n = 3,054 rows, k = 2), whose full trial needs about 126 MB (its cost table,
as in one detect of the same input): its peak resident size beside that of
the detect, with full and with bounded trials.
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
