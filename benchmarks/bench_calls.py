"""Small calls, where what a call does besides computing shows, in the default floating-point mode and rounding upward.

Each call runs in round-to-nearest whatever the caller's mode and gives the caller its own back: a
few register reads when the caller is in that mode already, a switch there and back when it is not
(here: rounding upward, set with libm's fesetround through ctypes). The cases: detect at L = k = 2,
n = 2 (the call's own cost, binding and conversions included) and at L = k = 200, n = 256 from a
NumPy key; permutation tests of 14 trials of about a microsecond each (the pool's hand-out) and of
300 trials at L = k = 50, n = 64 on 4 threads. Every figure is the median of several batches of
calls in a fresh interpreter pinned to its processors, best of the rounds (fresh interpreters).

With --against DIR, another build of trellisk (a directory that `pip install --no-deps --target DIR
<checkout>` made, or its trellisk*.so) is loaded into the same interpreter beside this one, as a
module of its own with a pool of its own; batches of the two builds' calls take turns, and the last
column gives this build's time over the other's.

    python benchmarks/bench_calls.py                              # about half a minute
    python benchmarks/bench_calls.py --quick                      # a few seconds
    python benchmarks/bench_calls.py --against /tmp/other-build   # A/B in one run
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import ctypes, ctypes.util, glob, importlib.util, json, os, platform, sys, time
    builds, case, mode, cpus, seconds, batches = json.loads(sys.argv[1])
    os.sched_setaffinity(0, cpus)
    import numpy as np

    def load(directory):
        if not directory:
            import trellisk
            return trellisk
        # A build of another directory beside this one: the same module name from another file is
        # another extension module to the interpreter, with its own pool.
        path = directory if directory.endswith(".so") else glob.glob(os.path.join(directory, "trellisk*.so"))[0]
        found = importlib.util.spec_from_file_location("trellisk", path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module

    modules = [load(directory) for directory in builds]
    rng = np.random.default_rng(3)
    first = modules[0]
    if case == "detect, L = 2":
        xi = [[0.9, 0.1], [0.2, 0.8]]
        calls = [lambda m=m: m.detect([0, 1], 2, 2, xi, 0.5) for m in modules]
    elif case == "detect, L = 200":
        key = rng.random((256, 1000), dtype=np.float32)
        tokens = rng.integers(0, 1000, size=200)
        calls = [lambda m=m: m.detect(tokens, 256, 200, key, 0.0) for m in modules]
    elif case == "14 short trials":
        calls = [lambda m=m: m.permutation_test_parallel([1, 2, 3, 4], 2, 2, 8, -1.0, 14) for m in modules]
    else:
        tokens = rng.integers(0, 1000, size=50).tolist()
        keys = [rng.random((64, 1000), dtype=np.float32) for _ in range(15)]
        median = float(np.median([first.detect(tokens, 64, 50, key, 0.0) for key in keys]))
        calls = [lambda m=m: m.permutation_test_parallel(tokens, 64, 50, 1000, median, 300) for m in modules]
    if mode == "rounding upward":
        upward = 0x800 if platform.machine() == "x86_64" else 0x400000  # FE_UPWARD (AArch64's otherwise)
        ctypes.CDLL(ctypes.util.find_library("m")).fesetround(upward)
    for call in calls:
        call()  # the pool made, the approximate costs proven where the call has trials enough
    start = time.perf_counter()
    count = 0
    while time.perf_counter() - start < seconds / batches / len(calls) / 4:
        calls[0]()
        count += 1
    times = [[] for _ in calls]
    for b in range(batches):
        for i in (range(len(calls)) if b % 2 == 0 else reversed(range(len(calls)))):
            start = time.perf_counter()
            for _ in range(count):
                calls[i]()
            times[i].append((time.perf_counter() - start) / count)
    print(json.dumps([sorted(t)[len(t) // 2] for t in times]))
""")

CASES = ("detect, L = 2", "detect, L = 200", "14 short trials", "300 trials, L = 50")
MODES = ("default mode", "rounding upward")


def measure(builds, case, mode, cpus, seconds, batches):
    env = dict(os.environ, TRELLISK_NUM_THREADS=str(len(cpus)))
    env.pop("TRELLISK_TRIALS", None)
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps([builds, case, mode, cpus, seconds, batches])],
                         env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter timings, one interpreter")
    parser.add_argument("--against", metavar="DIR", help="a directory holding another build of trellisk")
    parser.add_argument("--rounds", type=int, help="fresh interpreters for every case (default: 1 quick, 3 otherwise)")
    args = parser.parse_args()
    available = sorted(os.sched_getaffinity(0))
    one, pool = available[-1:], available[-4:]
    rounds = args.rounds or (1 if args.quick else 3)
    seconds, batches = (0.2, 5) if args.quick else (2.0, 15)
    builds = [("this build", "")] + ([("other build", os.path.abspath(args.against))] if args.against else [])

    print(f"Time of one call, median of {batches} batches, best of {rounds} rounds; detect on processor "
          f"{one[0]}, permutation tests on {len(pool)} threads pinned to processors {', '.join(map(str, pool))}")
    if args.against:
        print(f"other build: {builds[1][1]}")
    print()
    header = f"{'case':<20}{'caller mode':<18}" + "".join(f"{name:>14}" for name, _ in builds)
    header += f"{'this / other':>14}" if args.against else ""
    print(header)
    print("-" * len(header))
    for case in CASES:
        cpus = one if case.startswith("detect") else pool
        for mode in MODES:
            best = [float("inf")] * len(builds)
            for _ in range(rounds):
                times = measure([directory for _, directory in builds], case, mode, cpus, seconds, batches)
                best = [min(a, b) for a, b in zip(best, times)]
            line = f"{case:<20}{mode:<18}" + "".join(f"{t * 1e6:>11.2f} us" for t in best)
            if args.against:
                line += f"{best[0] / best[1]:>14.3f}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
