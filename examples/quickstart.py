"""Quickstart: a keyed token source is detected through heavy edits, a null source is not.

A random key (256 rows of i.i.d. uniform [0, 1) values over a vocabulary of 4096 ids) steers a
toy text source: at step t it draws a handful of candidate ids from a Zipf background and emits
the candidate whose entry in key row t mod 256 is largest. A null source draws from the same
background and never sees the key. Both are then edited (random substitutions, insertions and
deletions at 0 to 40% of positions), scored with trellisk.detect and given a p-value by
trellisk.permutation_test_parallel.

Needs NumPy. Matplotlib is optional: with it the script also saves a picture of the fraction
detected against the edit rate. Everything is generated from a fixed seed; nothing is downloaded.

Usage: python examples/quickstart.py [--png PATH] [--sequences N] [--all]
"""

import argparse
import os
import time

import numpy as np

import trellisk

VOCAB_SIZE = 4096  # token ids 0 .. 4095
N_ROWS = 256  # key rows, and the number of cyclic shifts detect tries
LENGTH = 100  # tokens each source emits, before edits
CANDIDATES = 8  # candidates the keyed source chooses from at each step
ZIPF_EXPONENT = 1.0  # background: P(id) proportional to 1 / (id + 1) ** ZIPF_EXPONENT
EDIT_RATES = (0.0, 0.1, 0.2, 0.3, 0.4)
N_RUNS = 99  # random keys per permutation test: p-values are multiples of 1 / (N_RUNS + 1)
ALPHA = 0.01  # detected means p <= ALPHA; with N_RUNS = 99 that is the smallest p-value
SEED = 20240611


class Sources:
    """The key, the background distribution and the two sources built on them."""

    def __init__(self, rng):
        self.rng = rng
        # float32 draws are multiples of 2**-24 below 1, the same law as the test's random keys;
        # float64 draws would be narrowed on the way in, and a few could round up to 1.0.
        self.key = rng.random((N_ROWS, VOCAB_SIZE), dtype=np.float32)
        weights = 1.0 / np.arange(1, VOCAB_SIZE + 1) ** ZIPF_EXPONENT
        self.background = weights / weights.sum()

    def draw(self, shape):
        return self.rng.choice(VOCAB_SIZE, size=shape, p=self.background)

    def keyed(self, length):
        candidates = self.draw((length, CANDIDATES))
        rows = self.key[np.arange(length) % N_ROWS]  # key row t mod n for step t
        values = np.take_along_axis(rows, candidates, axis=1)
        return candidates[np.arange(length), values.argmax(axis=1)]

    def null(self, length):
        return self.draw(length)

    def edit(self, tokens, rate):
        """Edits each position with probability `rate`: substitution, insertion or deletion alike."""
        hit = self.rng.random(len(tokens)) < rate
        kind = self.rng.integers(0, 3, size=len(tokens))
        fresh = self.draw(len(tokens))
        out = []
        for token, is_hit, how, new in zip(tokens.tolist(), hit, kind, fresh.tolist()):
            if not is_hit:
                out.append(token)
            elif how == 0:  # substitution
                out.append(new)
            elif how == 1:  # insertion before the token
                out.append(new)
                out.append(token)
            # how == 2: deletion
        return np.array(out, dtype=np.int64)


def worker_threads():
    setting = os.environ.get("TRELLISK_NUM_THREADS", "")
    if setting.isdigit() and int(setting) > 0:
        return f"{int(setting)} (TRELLISK_NUM_THREADS)"
    try:
        count = len(os.sched_getaffinity(0))
    except AttributeError:
        count = os.cpu_count() or 1
    return f"one per available processor ({count} here; set TRELLISK_NUM_THREADS to change)"


def save_picture(path, detected, per_case):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no picture (pip install matplotlib, or pip install '.[plot]')")
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rates = np.array(EDIT_RATES) * 100
    width = 3.6
    fig, ax = plt.subplots(figsize=(7, 4.2), dpi=120)
    for offset, source, colour in ((-width / 2, "keyed", "#1f6fb4"), (width / 2, "null", "#d9822b")):
        counts = np.array([detected[source, rate] for rate in EDIT_RATES])
        bars = ax.bar(rates + offset, counts / per_case, width, color=colour, label=f"{source} source")
        for bar, count in zip(bars, counts):
            ax.annotate(f"{count}/{per_case}", (bar.get_x() + bar.get_width() / 2, bar.get_height()),
                        xytext=(0, 2), textcoords="offset points", ha="center", va="bottom", fontsize=8)
    ax.axhline(ALPHA, color="grey", linestyle="--", linewidth=1, label=f"{ALPHA:.0%}: expected for null")
    ax.set_xticks(rates)
    ax.set_xticklabels([f"{rate:.0f}%" for rate in rates])
    ax.set_xlabel("edit rate (substitutions, insertions, deletions)")
    ax.set_ylabel(f"fraction detected at p \u2264 {ALPHA}")
    ax.set_ylim(0, 1.3)  # headroom for the legend above the tallest bars
    ax.set_yticks(np.linspace(0, 1, 6))
    ax.set_title(f"trellisk: {per_case} sequences of {LENGTH} tokens per bar, "
                 f"n = {N_ROWS}, n_runs = {N_RUNS}", fontsize=10)
    ax.legend(loc="upper center", ncol=3, frameon=False, fontsize=9)
    ax.spines[["top", "right"]].set_visible(False)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--png", default="quickstart.png", help="where to save the picture (default: %(default)s)")
    parser.add_argument("--sequences", type=int, default=20, help="sequences per source and edit rate (default: 20)")
    parser.add_argument("--all", action="store_true", help="print one line per sequence, not one per case")
    args = parser.parse_args()
    if args.sequences < 1:
        parser.error("--sequences must be at least 1")
    per_case = args.sequences

    started = time.perf_counter()
    spent = {"sources and edits": 0.0, "detect": 0.0, "permutation_test_parallel": 0.0, "picture": 0.0}

    tick = time.perf_counter()
    rng = np.random.default_rng(SEED)
    sources = Sources(rng)
    cases = []
    for rate in EDIT_RATES:
        for source in ("keyed", "null"):
            make = sources.keyed if source == "keyed" else sources.null
            cases.append((source, rate, [sources.edit(make(LENGTH), rate) for _ in range(per_case)]))
    spent["sources and edits"] += time.perf_counter() - tick

    print(f"key: {N_ROWS} rows x {VOCAB_SIZE} ids; keyed source picks the best of {CANDIDATES} Zipf candidates")
    print(f"detect(tokens, n={N_ROWS}, k=len(tokens), xi=key, gamma=0.0); "
          f"permutation_test_parallel(tokens, {N_ROWS}, len(tokens), {VOCAB_SIZE}, statistic, {N_RUNS})")
    print(f"{per_case} sequences per case; detected means p <= {ALPHA}, "
          f"the smallest p-value {N_RUNS} runs can give is {1 / (N_RUNS + 1):.2f}\n")
    if args.all:
        print(f"{'source':<6} {'edits':>5} {'length':>6} {'statistic':>10} {'p-value':>8}")
    else:
        print(f"{'source':<6} {'edits':>5} {'length':>6} {'statistic':>10} {'p-value':>8} "
              f"{'p range':>11} {'detected':>8}")
        print(f"{'':<6} {'':>5} {'median':>6} {'median':>10} {'median':>8}")

    detected = {}
    p_values = {}
    for source, rate, sequences in cases:
        lengths, statistics, ps = [], [], []
        for tokens in sequences:
            k = len(tokens)
            tick = time.perf_counter()
            statistic = trellisk.detect(tokens, N_ROWS, k, sources.key, 0.0)
            spent["detect"] += time.perf_counter() - tick
            tick = time.perf_counter()
            p = trellisk.permutation_test_parallel(tokens, N_ROWS, k, VOCAB_SIZE, statistic, N_RUNS)
            spent["permutation_test_parallel"] += time.perf_counter() - tick
            lengths.append(k)
            statistics.append(statistic)
            ps.append(p)
            if args.all:
                print(f"{source:<6} {rate:>5.0%} {k:>6} {statistic:>10.1f} {p:>8.2f}")
        detected[source, rate] = sum(p <= ALPHA for p in ps)
        p_values[source, rate] = ps
        if not args.all:
            print(f"{source:<6} {rate:>5.0%} {np.median(lengths):>6.0f} {np.median(statistics):>10.1f} "
                  f"{np.median(ps):>8.2f} {min(ps):>5.2f}-{max(ps):<5.2f} "
                  f"{detected[source, rate]:>5}/{per_case}")

    clean = p_values["keyed", 0.0]
    null_hits = sum(detected["null", rate] for rate in EDIT_RATES)
    null_total = per_case * len(EDIT_RATES)
    print()
    print(f"keyed, no edits: {detected['keyed', 0.0]}/{per_case} detected, largest p-value {max(clean):.2f} "
          f"(smallest possible: {1 / (N_RUNS + 1):.2f})")
    print(f"null, all edit rates: {null_hits}/{null_total} detected "
          f"(expected about {ALPHA * null_total:.1f} at p <= {ALPHA} when the source ignores the key)")

    tick = time.perf_counter()
    if save_picture(args.png, detected, per_case):
        print(f"picture: {os.path.abspath(args.png)}")
    spent["picture"] += time.perf_counter() - tick

    total = time.perf_counter() - started
    calls = len(cases) * per_case
    print(f"\ntime: {total:.1f} s in all; worker threads: {worker_threads()}")
    for part, seconds in spent.items():
        each = f"  ({seconds / calls * 1e3:.1f} ms a call, {calls} calls)" if part in ("detect", "permutation_test_parallel") else ""
        print(f"  {part:<26} {seconds:6.2f} s{each}")


if __name__ == "__main__":
    main()
