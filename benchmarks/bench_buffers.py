"""Time detect with the key as a NumPy array and as nested lists, for a large and a small vocabulary.

Usage: python benchmarks/bench_buffers.py [--quick]
"""

import argparse
import time

import numpy as np

import trellisk


def best_of(function, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats, skip the large list")
    args = parser.parse_args()
    repeats = 5 if args.quick else 20

    rng = np.random.default_rng(0)
    length, n, k = 200, 200, 200
    rows = []
    results = {}
    for vocab in (50_272, 1_000):
        key = rng.random((256, vocab), dtype=np.float32)
        # Distinct ids, so that both keys cost the same number of logarithms
        # and only the key's size differs.
        tokens = rng.choice(vocab, size=length, replace=False)
        array_time = best_of(lambda: trellisk.detect(tokens, n, k, key, 0.0), repeats)
        results[vocab] = array_time
        list_time = None
        if not (args.quick and vocab > 10_000):
            key_list, token_list = key.tolist(), tokens.tolist()
            list_time = best_of(lambda: trellisk.detect(token_list, n, k, key_list, 0.0), max(2, repeats // 10))
            assert trellisk.detect(token_list, n, k, key_list, 0.0) == trellisk.detect(tokens, n, k, key, 0.0)
        rows.append((vocab, array_time, list_time))

    print(f"detect, L = {length}, n = k = {n}, gamma = 0, float32 key of 256 rows")
    print(f"{'vocabulary':>10}  {'array':>10}  {'lists':>10}  {'speed-up':>8}")
    for vocab, array_time, list_time in rows:
        lists = f"{list_time * 1e3:8.2f}ms" if list_time else "       -  "
        speedup = f"{list_time / array_time:7.0f}x" if list_time else "       -"
        print(f"{vocab:>10,}  {array_time * 1e3:8.3f}ms  {lists}  {speedup}")
    print(f"large array / small array: {results[50_272] / results[1_000]:.2f} (target: at most 1.2)")


if __name__ == "__main__":
    main()
