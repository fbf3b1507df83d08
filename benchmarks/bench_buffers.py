"""Time detect with the key as a NumPy array and as nested lists, for a large and a small vocabulary.

Then a 256 x 256 key as lists: what converting it costs an entry, with exact lists and floats (read
directly) and with rows that are a list subclass (read item by item, as any other sequence), and
detect on it against the straightforward implementation of bench_permutation.py (a logf per cell),
which this script compiles with the system's C++ compiler (without one, only trellisk is timed).

Usage: python benchmarks/bench_buffers.py [--quick]
"""

import argparse
import subprocess
import tempfile
import time

import numpy as np

import trellisk
from bench_permutation import build_yardstick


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
    print()
    list_key(rng, length, n, k, repeats)


class Row(list):
    """A list subclass: read through its iterator, item by item."""


def list_key(rng, length, n, k, repeats):
    key = rng.random((256, 256), dtype=np.float32)
    tokens = rng.choice(256, size=length, replace=False).tolist()
    exact = key.tolist()
    subclassed = [Row(row) for row in exact]
    entries = key.size
    # k = len(tokens) + 1 leaves no window: the call converts the key and reads nothing of it.
    convert_exact = best_of(lambda: trellisk.detect(tokens, n, length + 1, exact, 0.0), repeats)
    convert_items = best_of(lambda: trellisk.detect(tokens, n, length + 1, subclassed, 0.0), repeats)
    lists = best_of(lambda: trellisk.detect(tokens, n, k, exact, 0.0), repeats)
    array = best_of(lambda: trellisk.detect(tokens, n, k, key, 0.0), repeats)
    value = trellisk.detect(tokens, n, k, exact, 0.0)
    assert value == trellisk.detect(tokens, n, k, key, 0.0) == trellisk.detect(tokens, n, k, subclassed, 0.0)

    print(f"key of 256 x 256 as lists, L = {length}, n = k = {n}, gamma = 0")
    print(f"converting it: {convert_exact / entries * 1e9:.1f} ns an entry "
          f"({convert_exact * 1e3:.3f} ms); rows of a list subclass, read item by item: "
          f"{convert_items / entries * 1e9:.1f} ns ({convert_items / convert_exact:.1f}x)")
    with tempfile.TemporaryDirectory() as directory:
        yardstick = build_yardstick(directory)
        if yardstick is None:
            print(f"detect: lists {lists * 1e3:.3f} ms, array {array * 1e3:.3f} ms (no C++ compiler: no yardstick)")
            return
        text = " ".join(map(str, tokens)) + " " + " ".join(float(x).hex() for x in key.ravel())
        out = subprocess.run([yardstick, "detect", str(n), str(k), str(length), "256", "256",
                              str(max(2, repeats // 5))], input=text, check=True, capture_output=True, text=True)
        seconds, theirs = out.stdout.split()
        seconds = float(seconds)
        assert float.fromhex(theirs) == value, (theirs, value)
    print(f"detect: lists {lists * 1e3:.3f} ms ({seconds / lists:.0f}x), array {array * 1e3:.3f} ms "
          f"({seconds / array:.0f}x); straightforward per-cell logf {seconds * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
