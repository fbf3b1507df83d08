"""Time per trial of permutation_test_parallel, on one thread and on all, against a plain yardstick.

The yardstick is what a straightforward implementation does: every trial draws
its whole n x vocab_size key into a fresh matrix, row-major, and runs the
alignment with a logf per cell; trials are shared out over the same number of
threads. It is a small C++ program that this script compiles with the system's
C++ compiler (c++ or g++; without one, only trellisk is timed).

    python benchmarks/bench_permutation.py           # full run, about a minute
    python benchmarks/bench_permutation.py --quick   # a few seconds
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap

L = K = 200
N = 256
VOCAB_SIZE = 50_272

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

# Runs in a fresh interpreter, so that TRELLISK_NUM_THREADS is read when its pool is created.
# The best of a few repeats, since other work on the machine only ever adds time.
TRELLISK_RUN = textwrap.dedent("""
    import json, sys, time
    import trellisk
    tokens, test_result, n_runs, repeats = json.loads(sys.stdin.read())
    args = (tokens, %d, %d, %d, test_result)
    trellisk.permutation_test_parallel(*args, 1)  # creates the pool
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        p = trellisk.permutation_test_parallel(*args, n_runs)
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
    print(json.dumps([best, p]))
""" % (N, K, VOCAB_SIZE))


def run_trellisk(tokens, test_result, n_runs, threads, repeats):
    env = dict(os.environ, TRELLISK_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", TRELLISK_RUN], env=env, check=True,
                         input=json.dumps([tokens, test_result, n_runs, repeats]),
                         capture_output=True, text=True)
    seconds, p = json.loads(out.stdout)
    return seconds / n_runs, p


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


def make_cases(rng):
    """(name, tokens, test_result) of the two cases timed.

    The statistic reads a key only at the tokens' ids, so the keys built here
    hold random entries there and zeros elsewhere: the same statistic as a
    fully random key, without drawing 13 million entries in Python.
    """
    import trellisk

    def key_for(tokens, keyed):
        key = [[0.0] * VOCAB_SIZE for _ in range(N)]
        for row in key:
            for t in tokens:
                row[t] = rng.getrandbits(24) * 2.0**-24
        if keyed:  # token i follows row i mod n: entries near 1, pairing costs near ln 2^-24
            for i, t in enumerate(tokens):
                key[i % N][t] = (2**24 - 1 - rng.getrandbits(4)) * 2.0**-24
        return key

    unrelated = [rng.randrange(VOCAB_SIZE) for _ in range(L)]
    keyed = [rng.randrange(VOCAB_SIZE) for _ in range(L)]
    return [
        # A statistic no random key reaches: every trial runs to its end.
        ("keyed text", keyed, trellisk.detect(keyed, N, K, key_for(keyed, True), 0.0)),
        # A typical value, the median over a few keys: about half the trials reach it, each
        # stopping at the first window and shift that does.
        ("unrelated text", unrelated,
         sorted(trellisk.detect(unrelated, N, K, key_for(unrelated, False), 0.0)
                for _ in range(5))[2]),
    ]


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer trials, for a smoke test")
    args = parser.parse_args()

    cpus = len(os.sched_getaffinity(0))
    runs = {1: 24, cpus: 24 * cpus} if args.quick else {1: 150, cpus: 150 * cpus}
    repeats = 1 if args.quick else 3
    yard_runs = {1: 1, cpus: cpus} if args.quick else {1: 4, cpus: 3 * cpus}
    rng = random.Random(2024)
    cases = make_cases(rng)

    with tempfile.TemporaryDirectory() as directory:
        yardstick = build_yardstick(directory)
        if yardstick is None:
            print("no C++ compiler found: timing trellisk only")
        print(f"Permutation test, L = k = {L}, n = {N}, vocab_size = {VOCAB_SIZE:,}; "
              f"{cpus} processors available\n")
        header = (f"{'case':<16}{'threads':>8}{'trellisk ms/trial':>19}{'yardstick ms/trial':>20}"
                  f"{'speed-up':>10}   p-values (trellisk, yardstick)")
        print(header)
        print("-" * len(header))
        per_trial = {}
        for name, tokens, test_result in cases:
            for threads in (1, cpus):
                ours, p = run_trellisk(tokens, test_result, runs[threads], threads, repeats)
                per_trial[name, threads] = ours
                line = f"{name:<16}{threads:>8}{ours * 1e3:>19.3f}"
                if yardstick:
                    theirs, q = run_yardstick(yardstick, tokens, test_result, yard_runs[threads],
                                              threads)
                    line += f"{theirs * 1e3:>20.1f}{theirs / ours:>9.0f}x   {p:.4f}, {q:.4f}"
                else:
                    line += f"{'-':>20}{'-':>10}   {p:.4f}"
                print(line, flush=True)
        print()
        for name, _, _ in cases:
            scaling = per_trial[name, 1] / per_trial[name, cpus]
            print(f"scaling, {name}: {scaling:.1f}x on {cpus} threads "
                  f"(target {0.8 * cpus:.1f}x = 0.8 x {cpus})")
        if yardstick:
            print(f"scaling of independent busy loops on this machine: "
                  f"{machine_ceiling(yardstick, cpus):.1f}x on {cpus} threads")
        print("speed-up target: 500x per trial")


if __name__ == "__main__":
    main()
