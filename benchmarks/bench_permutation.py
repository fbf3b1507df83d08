"""Time per trial of permutation_test_parallel, bounded against full trials, on one thread and on all.

Three workloads at L = k = 200, n = 256, vocab_size = 50,272:
  (a) keyed      tokens that follow their key, test_result their own statistic (no trial reaches it)
  (b) unrelated  random tokens, test_result the median of their statistic over random keys
  (c) quickstart the quickstart's keyed source (best of 8 Zipf candidates by the key), test_result
                 its statistic, far below the null
Each runs through the module twice, with TRELLISK_TRIALS=full (the full computation: every entry a
Philox block of its own, library logf, every alignment the early exit leaves) and with the default
bounded trials. One-thread runs are pinned to one processor; the machine is shared, so the two paths
take turns and each figure is the best of a few repeats. The per-trial split (draws, logarithms,
bounds, alignments), the share of trials each stage decides and the storage of one trial come from
benchmarks/bench_trials, built here with CMake (without CMake only the module's times are shown). A
straightforward implementation (a whole key per trial, logf in every cell) is timed on workload (b)
as a yardstick, and independent busy loops show how far this machine itself scales.

With --shapes it prints instead a table of shapes, bounded against full trials on one pinned
thread: short windows (k = 2 .. 16) over many windows, windows as long as the text, and a few
between, for n from 1 to 3,400 and L from 30 to 10,000, each with test_result far below the null
(8 standard deviations under its median), at its median, and above most of it (the largest of 9
statistics against random keys). Texts are Zipf-distributed ids over the vocabulary, as the
quickstart's source; one shape repeats 50 ids, as a text of few distinct tokens does.

With --against DIR, a second build of trellisk (a directory that holds one, as
`pip install --target DIR .` from another checkout leaves it) runs the bounded trials beside this
build's, taking turns: the workloads' one-thread rows then show both and the speed-up, and the table
of shapes compares the two builds' bounded trials instead of full against bounded.

    python benchmarks/bench_permutation.py           # full run, about a minute
    python benchmarks/bench_permutation.py --quick   # about twenty seconds
    python benchmarks/bench_permutation.py --shapes [--quick] [--against DIR]
        [--shape L,n,k ...] [--seconds S]
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
L = K = 200
N = 256
VOCAB_SIZE = 50_272
TARGETS = {"a": 12.0, "b": 2.5, "c": 8.0}

YARDSTICK = r"""
// Straightforward permutation trials: a full key per trial, logf in every cell.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

static float nan_min(float x, float y) { return std::isnan(x) ? y : (y < x ? y : x); }

static float statistic(const std::vector<int64_t> &tokens, uint64_t n, uint64_t k,
                       uint64_t vocab, const std::vector<float> &xi) {
    const size_t windows = tokens.size() + 1 - k;
    float best = INFINITY;
    bool first = true;
    std::vector<float> prev(k + 1), cur(k + 1);
    std::vector<const float *> rows(k);
    for (size_t s = 0; s < windows; ++s)
        for (uint64_t i = 0; i < n; ++i) {
            // The row list of this shift: rows i, i + 1, ... cyclically.
            for (size_t l = 0; l < k; ++l) rows[l] = &xi[((i + l) % n) * vocab];
            for (size_t j = 0; j <= k; ++j) prev[j] = 0.0f;
            for (size_t e = 1; e <= k; ++e) {
                const uint64_t t = static_cast<uint64_t>(tokens[s + e - 1]);
                cur[0] = 0.0f;
                for (size_t j = 1; j <= k; ++j) {
                    float p = INFINITY;
                    if (t < vocab) {
                        const float u = rows[j - 1][t];
                        if (!(u >= 1.0f)) p = logf(1.0f - u);
                    }
                    cur[j] = nan_min(nan_min(prev[j] + 0.0f, cur[j - 1] + 0.0f), p + prev[j - 1]);
                }
                prev.swap(cur);
            }
            best = first ? prev[k] : nan_min(best, prev[k]);
            first = false;
        }
    return best;
}

// Independent busy work on every thread: how far this machine itself scales.
static int ceiling(unsigned threads) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    std::vector<float> sums(threads);
    for (unsigned w = 0; w < threads; ++w)
        pool.emplace_back([&sums, w] {
            float s = 0.0f;
            for (uint32_t i = 0; i < 30000000; ++i) s += logf(1.0f - static_cast<float>(i >> 8) * 0x1p-24f);
            sums[w] = s;
        });
    for (auto &th : pool) th.join();
    std::printf("%.9f %g\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                sums[0]);
    return 0;
}

// One statistic of a key given on standard input after the tokens (hexadecimal
// floats, row-major), best of `repeats`: the straightforward detect.
static int detect(uint64_t n, uint64_t k, size_t length, uint64_t rows, uint64_t vocab, int repeats) {
    std::vector<int64_t> tokens(length);
    for (auto &t : tokens) std::scanf("%lld", reinterpret_cast<long long *>(&t));
    std::vector<float> xi(rows * vocab);
    for (auto &x : xi) std::scanf("%a", &x);
    double best = 1e300;
    float value = 0.0f;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        value = statistic(tokens, n, k, vocab, xi);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%.9f %a\n", best, value);
    return 0;
}

int main(int argc, char **argv) {
    if (std::string(argv[1]) == "ceiling") return ceiling(std::strtoul(argv[2], nullptr, 10));
    if (std::string(argv[1]) == "detect")
        return detect(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                      std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10),
                      std::strtoull(argv[6], nullptr, 10), std::atoi(argv[7]));
    const uint64_t n = std::strtoull(argv[1], nullptr, 10), k = std::strtoull(argv[2], nullptr, 10);
    const uint64_t vocab = std::strtoull(argv[3], nullptr, 10);
    const float test_result = std::strtof(argv[4], nullptr);
    const uint64_t n_runs = std::strtoull(argv[5], nullptr, 10);
    const unsigned threads = std::strtoul(argv[6], nullptr, 10);
    std::vector<int64_t> tokens;
    long long t;
    while (std::scanf("%lld", &t) == 1) tokens.push_back(t);

    std::atomic<uint64_t> next{0}, count{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < threads; ++w)
        pool.emplace_back([&, w] {
            std::mt19937 rng(std::random_device{}() + w);
            while (next.fetch_add(1) < n_runs) {
                std::vector<float> xi(n * vocab);  // fresh matrix per trial
                for (auto &x : xi) x = static_cast<float>(rng() >> 8) * 0x1p-24f;
                if (statistic(tokens, n, k, vocab, xi) <= test_result) count.fetch_add(1);
            }
        });
    for (auto &th : pool) th.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.9f %.17g\n", seconds,
                (static_cast<double>(count.load()) + 1.0) / (static_cast<double>(n_runs) + 1.0));
}
"""

# Runs in a fresh interpreter, so that TRELLISK_NUM_THREADS and TRELLISK_TRIALS are read anew.
# With bounded trials the first call is large enough to prove the approximate costs on the pool; its
# time against the second's shows what the proof costs.
TRELLISK_RUN = textwrap.dedent("""
    import json, os, sys, time
    import trellisk
    tokens, test_result, n_runs, warm, cpu = json.loads(sys.stdin.read())
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})
    args = (tokens, %d, %d, %d, test_result)
    start = time.perf_counter()
    trellisk.permutation_test_parallel(*args, warm)
    first = time.perf_counter() - start
    start = time.perf_counter()
    trellisk.permutation_test_parallel(*args, warm)
    second = time.perf_counter() - start
    start = time.perf_counter()
    p = trellisk.permutation_test_parallel(*args, n_runs)
    seconds = time.perf_counter() - start
    print(json.dumps([seconds, p, first - second]))
""" % (N, K, VOCAB_SIZE))


def trellisk_env(threads, mode, build=None):
    """The environment of a child: its threads, its trial path, and the build it imports (this one,
    or another build's directory)."""
    env = dict(os.environ, TRELLISK_NUM_THREADS=str(threads))
    env.pop("TRELLISK_TRIALS", None)
    if mode == "full":
        env["TRELLISK_TRIALS"] = "full"
    if build:
        env["PYTHONPATH"] = os.pathsep.join([build] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    return env


def run_trellisk(tokens, test_result, n_runs, threads, mode, cpu, build=None):
    env = trellisk_env(threads, mode, build)
    # n_runs x n x distinct ids above 2^24: enough trial work for the proof.
    warm = 1400 if mode == "bounded" else 1
    out = subprocess.run([sys.executable, "-c", TRELLISK_RUN], env=env, check=True,
                         input=json.dumps([tokens, test_result, n_runs, warm, cpu]),
                         capture_output=True, text=True)
    seconds, p, proof = json.loads(out.stdout)
    return seconds / n_runs, p, proof


def make_workloads(rng):
    """(label, name, tokens, test_result, note) of the three workloads."""
    import trellisk

    def random_key():
        return rng.random((N, VOCAB_SIZE), dtype=np.float32)

    # (a) token i pairs with row i mod n at an entry near 1, a pairing cost near ln 2^-24.
    keyed = rng.integers(0, VOCAB_SIZE, size=L)
    key = random_key()
    key[np.arange(L) % N, keyed] = (2**24 - 1 - rng.integers(0, 16, size=L)) * np.float32(2**-24)
    a = trellisk.detect(keyed.tolist(), N, K, key, 0.0)

    # (b) the median of the statistic of unrelated tokens over a few random keys.
    unrelated = rng.integers(0, VOCAB_SIZE, size=L).tolist()
    b = sorted(trellisk.detect(unrelated, N, K, random_key(), 0.0) for _ in range(5))[2]

    # (c) the quickstart's keyed source at this vocabulary: at step t the best of 8 Zipf
    # candidates by key row t mod n.
    key = random_key()
    weights = 1.0 / np.arange(1, VOCAB_SIZE + 1)
    candidates = rng.choice(VOCAB_SIZE, size=(L, 8), p=weights / weights.sum())
    values = np.take_along_axis(key[np.arange(L) % N], candidates, axis=1)
    quickstart = candidates[np.arange(L), values.argmax(axis=1)].tolist()
    c = trellisk.detect(quickstart, N, K, key, 0.0)
    null = [trellisk.detect(quickstart, N, K, random_key(), 0.0) for _ in range(7)]
    z = (c - np.mean(null)) / np.std(null, ddof=1)
    return [
        ("a", "keyed", keyed.tolist(), a, "its own statistic"),
        ("b", "unrelated", unrelated, b, "null median"),
        ("c", "quickstart", quickstart, c, f"{z:.0f} standard deviations from the null"),
    ]


def build_split_binary():
    if shutil.which("cmake") is None:
        return None
    build_dir = ROOT / "build" / "bench"
    configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                 "-DTRELLISK_BUILD_BENCHMARKS=ON", "-DTRELLISK_BUILD_MODULE=OFF",
                 "-DTRELLISK_BUILD_TESTS=OFF"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "bench_trials", "-j"],
                   check=True, stdout=subprocess.DEVNULL)
    return build_dir / "benchmarks" / "bench_trials"


def run_split(binary, tokens, test_result, trials, cpu):
    stdin = f"{N} {K} {VOCAB_SIZE} {test_result!r} {trials}\n" + " ".join(map(str, tokens))
    command = [str(binary)] if cpu is None else ["taskset", "-c", str(cpu), str(binary)]
    out = subprocess.run(command, input=stdin, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def build_yardstick(directory):
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        return None
    source = os.path.join(directory, "yardstick.cpp")
    binary = os.path.join(directory, "yardstick")
    with open(source, "w") as f:
        f.write(YARDSTICK)
    subprocess.run([compiler, "-O2", "-std=c++17", "-pthread", "-ffp-contract=off", source, "-o",
                    binary], check=True)
    return binary


def run_yardstick(binary, tokens, test_result, n_runs, threads):
    out = subprocess.run([binary, str(N), str(K), str(VOCAB_SIZE), repr(test_result), str(n_runs),
                          str(threads)], input=" ".join(map(str, tokens)), check=True,
                         capture_output=True, text=True)
    seconds, p = out.stdout.split()
    return float(seconds) / n_runs, float(p)


def machine_ceiling(binary, cpus):
    """Scaling of independent busy loops from 1 to all threads, with no shared data at all."""
    def seconds(threads):
        best = None
        for _ in range(3):
            out = subprocess.run([binary, "ceiling", str(threads)], check=True,
                                 capture_output=True, text=True)
            s = float(out.stdout.split()[0])
            best = s if best is None else min(best, s)
        return best

    return cpus * seconds(1) / seconds(cpus)


# One child per path and repeat, pinned to one processor: the approximate costs are proven first (as
# a process with enough trial work does), then each case runs for about `seconds` and reports its
# time per trial.
SHAPES_RUN = textwrap.dedent("""
    import json, math, os, sys, time
    import trellisk
    cases, seconds, cpu = json.loads(sys.stdin.read())
    os.sched_setaffinity(0, {cpu})
    warm = list(range(200))
    trellisk.permutation_test_parallel(warm, 256, 200, 50_272, -1e9, 1400)
    times = []
    for tokens, n, k, test_result in cases:
        args = (tokens, n, k, 50_272, test_result)
        start = time.perf_counter()
        trellisk.permutation_test_parallel(*args, 1)
        once = time.perf_counter() - start
        # Trials differ in cost (a counted one may stop early), so every case takes a few at least.
        runs = max(10, min(100_000, math.ceil(seconds / max(once, 1e-7))))
        start = time.perf_counter()
        trellisk.permutation_test_parallel(*args, runs)
        times.append((time.perf_counter() - start) / runs)
    print(json.dumps(times))
""")


def zipf_text(rng, length):
    weights = 1.0 / np.arange(1, VOCAB_SIZE + 1)
    return rng.choice(VOCAB_SIZE, size=length, p=weights / weights.sum()).tolist()


def null_statistics(tokens, n, k, rng, samples=9, draw_only=False):
    """The statistic of the text against `samples` random keys, drawn as the trials draw theirs (ids
    renumbered densely: only the entries at the text's ids are read). With draw_only, the keys are
    drawn and nothing is computed."""
    import trellisk

    ids = {t: i for i, t in enumerate(dict.fromkeys(tokens))}
    dense = [ids[t] for t in tokens]
    keys = ((rng.integers(0, 2**24, size=(n, len(ids)), dtype=np.int32) * np.float32(2**-24)).astype(np.float32)
            for _ in range(samples))
    if draw_only:
        for _ in keys:
            pass
        return None
    return sorted(trellisk.detect(dense, n, k, key, 0.0) for key in keys)


def shape_list(quick):
    """(L, n, k, text) of the table."""
    if quick:
        return [(10_000, 3_400, 2, "50 ids"), (1_000, 256, 4, "zipf"), (200, 64, 200, "zipf"),
                (1_000, 5, 16, "zipf"), (200, 256, 200, "zipf")]
    shapes = []
    for length in (30, 200, 1_000):
        for n in (1, 2, 5, 64, 256, 3_400):
            shapes.append((length, n, length, "zipf"))
    for k in (2, 4, 8, 16):
        for length in (200, 1_000, 10_000):
            for n in (1, 5, 64, 256, 3_400):
                shapes.append((length, n, k, "zipf"))
    for length, n, k in ((1_000, 256, 32), (1_000, 256, 64), (10_000, 64, 64), (1_000, 256, 200)):
        shapes.append((length, n, k, "zipf"))
    shapes.append((10_000, 3_400, 2, "50 ids"))
    return shapes


def shapes_table(quick, against=None, only=None, seconds=None):
    rng = np.random.default_rng(77)
    cpus = sorted(os.sched_getaffinity(0))
    cpu = cpus[-1]
    cases, rows = [], []
    for length, n, k, text in shape_list(quick):
        tokens = [i % 50 for i in range(length)] if text == "50 ids" else zipf_text(rng, length)
        if only and (length, n, k) not in only:
            # The same texts and thresholds whatever is left out: this shape's keys are drawn all
            # the same.
            null_statistics(tokens, n, k, rng, draw_only=True)
            continue
        null = null_statistics(tokens, n, k, rng)
        median = null[len(null) // 2]
        sd = float(np.std(null, ddof=1))
        levels = {"far below": median - 8 * max(sd, 1e-3 * abs(median)), "median": median,
                  "above most": null[-1]}
        for level, test_result in levels.items():
            cases.append([tokens, n, k, float(test_result)])
            rows.append((length, n, k, text, len(set(tokens)), level, test_result))
    seconds = seconds or (0.03 if quick else 0.1)
    repeats = 2 if quick else 3
    # (column, trial path, build): full against bounded trials, or another build's bounded trials
    # against this one's.
    if against:
        paths = [("against ms", "bounded", os.path.abspath(against)), ("this ms", "bounded", None)]
        what = "ratio = this build / the other (below 1: this build is faster)"
    else:
        paths = [("full ms", "full", None), ("bounded ms", "bounded", None)]
        what = "ratio = bounded / full (below 1: the bounded trials are faster)"
    best = {}
    for _ in range(repeats):
        for column, mode, build in paths:
            out = subprocess.run([sys.executable, "-c", SHAPES_RUN], env=trellisk_env(1, mode, build),
                                 check=True, text=True, input=json.dumps([cases, seconds, cpu]),
                                 capture_output=True)
            times = json.loads(out.stdout)
            best[column] = times if column not in best else [min(a, b) for a, b in zip(best[column], times)]

    print(f"Time per trial on one thread pinned to processor {cpu}, vocab_size = {VOCAB_SIZE:,}, best of "
          f"{repeats} (at least 10 trials each); {what}\n")
    first, second = (column for column, _, _ in paths)
    header = (f"{'L':>7}{'n':>7}{'k':>7}  {'text':<7}{'ids':>6}  {'test_result':<11}{'value':>11}"
              f"{first:>12}{second:>12}{'ratio':>8}")
    print(header)
    print("-" * len(header))
    for (length, n, k, text, ids, level, test_result), a, b in zip(rows, best[first], best[second]):
        print(f"{length:>7,}{n:>7,}{k:>7,}  {text:<7}{ids:>6}  {level:<11}{test_result:>11.3f}"
              f"{a * 1e3:>12.4f}{b * 1e3:>12.4f}{b / a:>8.2f}")
    ratios = [b / a for a, b in zip(best[first], best[second])]
    worst = max(range(len(ratios)), key=ratios.__getitem__)
    length, n, k, text, _, level, _ = rows[worst]
    print(f"\nlargest ratio {ratios[worst]:.2f} (L = {length:,}, n = {n:,}, k = {k}, {text}, {level}); "
          f"median ratio {float(np.median(ratios)):.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer trials, for a smoke test")
    parser.add_argument("--shapes", action="store_true", help="the table of shapes instead")
    parser.add_argument("--against", metavar="DIR",
                        help="another build of trellisk whose bounded trials to compare with")
    parser.add_argument("--shape", action="append", metavar="L,n,k",
                        help="with --shapes, only these shapes of the table (repeatable)")
    parser.add_argument("--seconds", type=float, help="with --shapes, trial time per case (default 0.1)")
    args = parser.parse_args()
    if args.shapes:
        only = {tuple(int(x) for x in s.split(",")) for s in args.shape} if args.shape else None
        shapes_table(args.quick, args.against, only, args.seconds)
        return

    cpus = sorted(os.sched_getaffinity(0))
    pinned = cpus[-1] if shutil.which("taskset") else None
    repeats = 1 if args.quick else 4
    # Trials per timed call: about a tenth of a second of work on one thread, per path.
    runs = {"full": 30 if args.quick else 150, "bounded": 300 if args.quick else 1500}
    rng = np.random.default_rng(2024)
    workloads = make_workloads(rng)

    print(f"Permutation test, L = k = {L}, n = {N}, vocab_size = {VOCAB_SIZE:,}; "
          f"{len(cpus)} processors available; one thread pinned to processor {pinned}\n")
    for label, name, tokens, test_result, note in workloads:
        print(f"({label}) {name:<11} test_result {test_result:10.3f}  ({note}, "
              f"{len(set(tokens))} distinct ids)")
    print()

    header = (f"{'workload':<16}{'threads':>8}{'full ms/trial':>15}{'bounded ms/trial':>18}"
              f"{'speed-up':>10}{'target':>8}   p-values (full, bounded)")
    print(header)
    print("-" * len(header))
    proofs = []
    for label, name, tokens, test_result, _ in workloads:
        for threads in (1, len(cpus)):
            cpu = pinned if threads == 1 else None
            scale = 1 if threads == 1 else threads
            # The two paths take turns, and each keeps its best time: load from other work
            # on the machine then falls on both alike.
            full = bounded = None
            for _ in range(repeats):
                seconds, p_full, _ = run_trellisk(tokens, test_result, runs["full"] * scale,
                                                  threads, "full", cpu)
                full = seconds if full is None else min(full, seconds)
                seconds, p_bounded, proof = run_trellisk(tokens, test_result,
                                                         runs["bounded"] * scale, threads,
                                                         "bounded", cpu)
                bounded = seconds if bounded is None else min(bounded, seconds)
                proofs.append((threads, proof))
            print(f"({label}) {name:<12}{threads:>8}{full * 1e3:>15.4f}{bounded * 1e3:>18.4f}"
                  f"{full / bounded:>9.1f}x{TARGETS[label]:>7.1f}x   {p_full:.4f}, {p_bounded:.4f}",
                  flush=True)
    for threads in (1, len(cpus)):
        spent = [p for t, p in proofs if t == threads]
        print(f"proof of the approximate costs in the first large call, {threads} thread(s): "
              f"about {1e3 * np.median(spent):.0f} ms (first call's time less the second's)")

    if args.against:
        build = os.path.abspath(args.against)
        print(f"\nBounded trials, one thread pinned to processor {pinned}: this build against {build}, "
              f"taking turns, best of {repeats + 2}")
        header = f"{'workload':<16}{'against ms/trial':>18}{'this ms/trial':>15}{'speed-up':>10}"
        print(header)
        print("-" * len(header))
        for label, name, tokens, test_result, _ in workloads:
            times = {}
            for _ in range(repeats + 2):
                for which, path in (("against", build), ("this", None)):
                    seconds, _, _ = run_trellisk(tokens, test_result, runs["bounded"], 1, "bounded",
                                                 pinned, path)
                    times[which] = min(times.get(which, seconds), seconds)
            print(f"({label}) {name:<12}{times['against'] * 1e3:>18.4f}{times['this'] * 1e3:>15.4f}"
                  f"{times['against'] / times['this']:>9.2f}x", flush=True)

    binary = build_split_binary()
    if binary is None:
        print("\ncmake not found: no per-trial split")
        return
    print("\nPer-trial split, one thread (ms): draws / logarithms / bounds / alignments")
    header = f"{'workload':<16}{'path':<9}{'total':>8}{'draws':>8}{'logs':>8}{'bounds':>8}{'align':>8}{'storage KiB':>13}"
    print(header)
    print("-" * len(header))
    splits = []
    for label, name, tokens, test_result, _ in workloads:
        split = run_split(binary, tokens, test_result, 200 if args.quick else 1000, pinned)
        splits.append((label, name, split))
        for path in ("full", "bounded"):
            s = split[path]
            print(f"({label}) {name:<12}{path:<9}{s['per_trial'] * 1e3:>8.3f}{s['draws'] * 1e3:>8.3f}"
                  f"{s['logarithms'] * 1e3:>8.3f}{s['bounds'] * 1e3:>8.3f}"
                  f"{s['alignments'] * 1e3:>8.3f}{s['bytes'] / 1024:>13.1f}")
    print("\nShare of bounded trials decided at each stage")
    for label, name, split in splits:
        decided = split["bounded"]["decided"]
        total = split["bounded"]["trials"]
        shares = ", ".join(f"{stage} {100.0 * count / total:.1f}%"
                           for stage, count in decided.items() if count)
        print(f"({label}) {name:<12}{shares}")
    split = splits[0][2]
    print(f"\nvectorised log against this machine's logf over all 2^24 entries: delta = "
          f"{split['delta']:.3g} (proof on one thread {split['proof_seconds'] * 1e3:.0f} ms); "
          f"margin B at (a)/(b)/(c): " + ", ".join(f"{s['margin']:.3g}" for _, _, s in splits))

    label, name, tokens, test_result, _ = workloads[1]
    with tempfile.TemporaryDirectory() as directory:
        yardstick = build_yardstick(directory)
        if yardstick is None:
            print("no C++ compiler found: no yardstick")
            return
        yard, _ = run_yardstick(yardstick, tokens, test_result, 1 if args.quick else 3, 1)
        bounded = splits[1][2]["bounded"]["per_trial"]
        print(f"yardstick on ({label}), one thread: {yard * 1e3:.0f} ms a trial, "
              f"{yard / bounded:.0f}x the bounded trials' {bounded * 1e3:.3f} ms")
        print(f"scaling of independent busy loops on this machine: "
              f"{machine_ceiling(yardstick, len(cpus)):.1f}x on {len(cpus)} threads")


if __name__ == "__main__":
    main()
