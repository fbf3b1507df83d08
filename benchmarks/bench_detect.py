"""Time detect at L = k = 200, n = 256 against a key of 256 x 50,272, on one pinned thread.

Texts of two kinds, several of each: keyed (the quickstart's source: at step t the best of 8 Zipf
candidates by key row t mod n, so that one shift follows the key) and null (uniform random ids, no
shift follows it), each at gamma 0 and gamma 1. Each figure is the best of many calls, in a fresh
interpreter pinned to one processor; the median over the texts of a kind is shown.

With --against DIR, a second build of trellisk (a directory that holds one, as
`pip install --target DIR .` from another checkout leaves it) runs the same calls, the two taking
turns, and the table shows both with the speed-up; every result must be the same float.

    python benchmarks/bench_detect.py [--quick] [--against DIR]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap

L = K = 200
N = 256
VOCAB_SIZE = 50_272
GAMMAS = (0.0, 1.0)

# One child per build and repeat: the key and the texts come from a seed, so both builds see the
# same inputs; the child prints each call's best time and its result.
CHILD = textwrap.dedent("""
    import json, os, sys, time
    import numpy as np
    path, texts, repeats, cpu = json.loads(sys.stdin.read())
    if path:
        sys.path.insert(0, path)
    import trellisk
    os.sched_setaffinity(0, {cpu})
    L = K = %d; N = %d; V = %d
    out = []
    for kind, seed in texts:
        rng = np.random.default_rng(seed)
        key = rng.random((N, V), dtype=np.float32)
        if kind == "null":
            tokens = rng.integers(0, V, size=L)
        else:
            weights = 1.0 / np.arange(1, V + 1)
            candidates = rng.choice(V, size=(L, 8), p=weights / weights.sum())
            values = np.take_along_axis(key[np.arange(L) %% N], candidates, axis=1)
            tokens = candidates[np.arange(L), values.argmax(axis=1)]
        for gamma in %r:
            best, value = float("inf"), None
            for _ in range(repeats):
                start = time.perf_counter()
                value = trellisk.detect(tokens, N, K, key, gamma)
                best = min(best, time.perf_counter() - start)
            out.append([kind, seed, gamma, best, value])
    print(json.dumps(out))
""" % (L, K, VOCAB_SIZE, GAMMAS))


def run(path, texts, repeats, cpu):
    out = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps([path, texts, repeats, cpu]),
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer texts and calls")
    parser.add_argument("--against", metavar="DIR", help="another build of trellisk to compare with")
    args = parser.parse_args()
    cpu = sorted(os.sched_getaffinity(0))[-1]
    seeds = range(2) if args.quick else range(5)
    texts = [[kind, seed] for kind in ("keyed", "null") for seed in seeds]
    repeats, rounds = (60, 1) if args.quick else (200, 3)
    builds = [("this", "")] + ([("against", os.path.abspath(args.against))] if args.against else [])
    best = {}
    for _ in range(rounds):
        for name, path in builds:
            for kind, seed, gamma, seconds, value in run(path, texts, repeats, cpu):
                key = (kind, seed, gamma)
                previous = best.setdefault(name, {}).get(key)
                best[name][key] = (min(seconds, previous[0]) if previous else seconds, value)

    print(f"detect, L = k = {L}, n = {N}, float32 key {N} x {VOCAB_SIZE:,} as a NumPy array; one thread "
          f"pinned to processor {cpu}; best of {repeats} calls x {rounds} rounds, median over "
          f"{len(seeds)} texts of each kind\n")
    header = f"{'text':<7}{'gamma':>6}{'ms':>9}"
    if args.against:
        header += f"{'against ms':>12}{'speed-up':>10}"
    print(header)
    print("-" * len(header))
    mismatches = 0
    for kind in ("keyed", "null"):
        for gamma in GAMMAS:
            keys = [(kind, seed, gamma) for seed in seeds]
            mine = statistics.median(best["this"][key][0] for key in keys)
            line = f"{kind:<7}{gamma:>6g}{mine * 1e3:>9.3f}"
            if args.against:
                theirs = statistics.median(best["against"][key][0] for key in keys)
                ratios = [best["against"][key][0] / best["this"][key][0] for key in keys]
                line += (f"{theirs * 1e3:>12.3f}{statistics.median(ratios):>9.2f}x"
                         f"  (texts {min(ratios):.2f}-{max(ratios):.2f}x)")
                mismatches += sum(best["against"][key][1] != best["this"][key][1] for key in keys)
            print(line)
    if args.against:
        print(f"\nresults that differ between the builds: {mismatches}")
        return 1 if mismatches else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
