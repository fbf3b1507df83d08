"""permutation_test_parallel: edge cases, the form and validity of its p-values, fork, thread count, limits."""

import json
import math
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import trellisk

from support import child_env as support_child_env

NAN = math.nan
INF = math.inf
T3 = [1, 2, 3]
MAX_RUNS = 2**64 - 1
SANITIZED = os.environ.get("TRELLISK_SANITIZED") == "1"


def p_value(tokens, n, k, vocab_size, test_result, n_runs):
    return trellisk.permutation_test_parallel(tokens, n, k, vocab_size, test_result, n_runs)


EDGE_CASES = [
    # (name, tokens, n, k, vocab_size, test_result, n_runs, expected)
    ("no runs", T3, 4, 2, 10, -1.0, 0, 1.0),
    ("no runs, empty search", T3, 0, 4, 10, NAN, 0, 1.0),
    ("NaN counts no trial", T3, 4, 2, 10, NAN, 99, 0.01),
    ("+inf counts every trial", T3, 4, 2, 10, INF, 99, 1.0),
    ("narrowing to +inf counts every trial", T3, 4, 2, 10, 1e39, 99, 1.0),
    ("-inf counts no trial", T3, 4, 2, 10, -INF, 99, 0.01),
    ("narrowing to -inf counts no trial", T3, 4, 2, 10, -1e39, 99, 0.01),
    ("0.0 counts every trial", T3, 4, 2, 10, 0.0, 99, 1.0),
    ("-0.0 counts every trial", T3, 4, 2, 10, -0.0, 99, 1.0),
    ("n = 0", T3, 0, 2, 10, 0.0, 99, 0.01),
    ("n = 0, +inf", T3, 0, 2, 10, INF, 99, 1.0),
    ("k = len + 1", T3, 4, 4, 10, 0.0, 99, 0.01),
    ("k = len + 1, +inf", T3, 4, 4, 10, INF, 99, 1.0),
    ("no tokens, k = 1", [], 4, 1, 10, 1e30, 9, 0.1),
    ("vocab_size = 0, below 0", T3, 4, 2, 0, -1e-30, 99, 0.01),
    ("vocab_size = 0, at 0", T3, 4, 2, 0, 0.0, 99, 1.0),
    ("k = 0, below 0", T3, 4, 0, 10, -1e-30, 99, 0.01),
    ("k = 0, at -0.0", T3, 4, 0, 10, -0.0, 99, 1.0),
    ("tokens beyond every row", [-1, 10, 2**63 - 1], 4, 2, 10, -1e-45, 49, 0.02),
    # A negative id pairs with nothing, also where read as unsigned it would lie inside the vocabulary.
    ("a negative id, more than 2^63 ids", [-2**63], 1, 1, 2**63 + 1, -1e-30, 999, 0.001),
    ("negative ids, 2^64 - 1 ids", [-2**63, -2**62, -5], 2, 2, 2**64 - 1, -1e-30, 999, 0.001),
    ("below the lowest possible statistic", [0, 1], 1, 2, 2, -33.3, 99, 0.01),
    # Trials whose outcome cannot depend on the key are counted all at once:
    # one by one, 2^64 - 1 of them would take centuries.
    ("2^64 - 1 runs, nothing to search", [], 0, 0, 0, 0.0, MAX_RUNS, 2**-64),
    ("2^64 - 1 runs, n = 0", T3, 0, 2, 10, INF, MAX_RUNS, 1.0),
    ("2^64 - 1 runs, k = 0", T3, 4, 0, 10, -0.0, MAX_RUNS, 1.0),
    ("2^64 - 1 runs, k = len + 1", T3, 4, 4, 10, -1.0, MAX_RUNS, 2**-64),
    ("2^64 - 1 runs, NaN", T3, 4, 2, 10, NAN, MAX_RUNS, 2**-64),
    ("2^64 - 1 runs, at 0.0", T3, 4, 2, 10, 0.0, MAX_RUNS, 1.0),
    ("2^64 - 1 runs, vocab_size = 0", T3, 4, 2, 0, -1e-30, MAX_RUNS, 2**-64),
    ("2^64 - 1 runs, every token outside the vocabulary", [-1, 10, 2**63 - 1], 4, 2, 10, -1e-45, MAX_RUNS,
     2**-64),
]


def child_env(threads):
    """The environment of a fresh interpreter that imports this trellisk, with TRELLISK_NUM_THREADS
    set to `threads` (or unset for None)."""
    return support_child_env(TRELLISK_NUM_THREADS=threads)


EDGE_CHILD = """
import json, sys
import trellisk
print(json.dumps([trellisk.permutation_test_parallel(*case[1:7]) for case in json.load(sys.stdin)]))
"""

# Pools of one thread (the caller alone) and of several: every trial is
# counted once whichever thread runs it.
POOL_SIZES = ["1", "4"]


@pytest.fixture(scope="module")
def edge_results_on_pools():
    return {threads: json.loads(subprocess.run([sys.executable, "-c", EDGE_CHILD], input=json.dumps(EDGE_CASES),
                                               env=child_env(threads), capture_output=True, text=True, timeout=120,
                                               check=True).stdout)
            for threads in POOL_SIZES}


@pytest.mark.parametrize("index", range(len(EDGE_CASES)), ids=[case[0] for case in EDGE_CASES])
def test_edge_cases(index, edge_results_on_pools):
    name, tokens, n, k, vocab_size, test_result, n_runs, expected = EDGE_CASES[index]
    assert p_value(tokens, n, k, vocab_size, test_result, n_runs) == expected
    for threads in POOL_SIZES:
        assert edge_results_on_pools[threads][index] == expected, f"on {threads} threads"


def test_window_longer_than_tokens_plus_one_is_a_value_error():
    with pytest.raises(ValueError, match=r"^k = 5 exceeds len\(tokens\) \+ 1 = 4$"):
        p_value(T3, 4, 5, 10, 0.0, 0)


def test_unallocatable_trials_raise_memory_error():
    with pytest.raises(MemoryError):
        p_value(T3, 2**60, 2, 10, -1.0, 1000)
    assert p_value(T3, 4, 2, 10, INF, 10) == 1.0  # the pool is still usable


@pytest.mark.parametrize("n_runs", [1, 2, 3, 10, 101, 1000])
def test_results_are_counts_plus_one_over_runs_plus_one(n_runs):
    tokens = [5, 3, 8, 1, 9, 2]
    for test_result in (-3.0, -1.5, -0.5):
        p = p_value(tokens, 3, 4, 10, test_result, n_runs)
        count = round(p * (n_runs + 1)) - 1
        assert 0 <= count <= n_runs
        assert p == (count + 1.0) / (n_runs + 1.0)


def test_two_calls_differ():
    # Around the median of the trials' statistics: each p-value has hundreds of likely values.
    tokens = list(range(8))
    results = {p_value(tokens, 4, 4, 16, -8.0, 2000) for _ in range(4)}
    assert len(results) > 1
    assert all(0.05 < p < 0.95 for p in results)


def uniform_key(rng, n, vocab_size):
    """A key drawn like the trials' keys: multiples of 2^-24 below 1, exact in 32 bits."""
    return (rng.integers(0, 2**24, size=(n, vocab_size)) * 2.0**-24).tolist()


def test_p_values_of_unrelated_sequences_are_close_to_uniform():
    rng = np.random.default_rng(20240611)
    n, k, vocab_size, n_runs, sequences = 6, 5, 30, 99, 300
    p_values = []
    for _ in range(sequences):
        tokens = rng.integers(0, vocab_size, size=8).tolist()
        observed = trellisk.detect(tokens, n, k, uniform_key(rng, n, vocab_size), 0.0)
        p_values.append(p_value(tokens, n, k, vocab_size, observed, n_runs))
    # Kolmogorov-Smirnov distance to the uniform law, with room for the
    # p-values' grid of 1 / (n_runs + 1); the bound fails by chance with
    # probability below 1e-6.
    p_values.sort()
    m = len(p_values)
    distance = max(max((i + 1) / m - p, p - i / m) for i, p in enumerate(p_values))
    assert distance < math.sqrt(math.log(2e6) / 2) / math.sqrt(m) + 1 / (n_runs + 1)


def test_a_sequence_that_follows_its_key_reaches_the_smallest_p_value():
    rng = np.random.default_rng(7)
    n, vocab_size, n_runs = 24, 500, 199
    xi = uniform_key(rng, n, vocab_size)
    tokens = [int(np.argmax(xi[i % n])) for i in range(30)]
    observed = trellisk.detect(tokens, n, 24, xi, 0.0)
    assert observed < -100
    assert p_value(tokens, n, 24, vocab_size, observed, n_runs) == 1 / (n_runs + 1)


def wait_for_child(pid, seconds=60):
    """The child's exit status; a child that hangs is killed so that the test fails instead."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return status
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("the forked child did not finish")


FORK_CALLS = ([0, 3, 1, 4, 1, 5, 2, 6], 4, 4, 20, -7.5, 300)


def fork_and_compare():
    """Calls before and after a fork in both processes; returns the parent's and the child's
    p-values, and the number of threads in the child after its calls."""
    p_value(*FORK_CALLS)  # the pool and this thread's generator exist before the fork
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            results = [p_value(*FORK_CALLS) for _ in range(12)]
            threads = len(os.listdir("/proc/self/task"))
            os.write(write_end, repr((results, threads)).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    parent = [p_value(*FORK_CALLS) for _ in range(12)]
    status = wait_for_child(pid)
    with os.fdopen(read_end) as f:
        text = f.read()
    assert os.waitstatus_to_exitcode(status) == 0
    child, child_threads = eval(text)
    return parent, child, child_threads


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_completes_with_its_own_streams():
    parent, child, _ = fork_and_compare()
    assert len(child) == 12
    assert child != parent


SUBPROCESS = textwrap.dedent("""
    import json, os, sys
    import trellisk

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    steps = []
    for args in json.loads(sys.argv[1]):
        try:
            trellisk.permutation_test_parallel(*args)
        except ValueError:
            pass
        steps.append(threads() - before)
        os.environ["TRELLISK_NUM_THREADS"] = "7"  # read once, at the pool's creation
    print(json.dumps(steps))
""")


def thread_growth(variable, calls):
    """New threads after each call, in a fresh interpreter with TRELLISK_NUM_THREADS set (or unset)."""
    out = subprocess.run([sys.executable, "-c", SUBPROCESS, json.dumps(calls)], env=child_env(variable),
                         capture_output=True, text=True, timeout=120, check=True)
    return json.loads(out.stdout)


TYPICAL = [T3, 4, 2, 10, -1.0, 500]


def test_one_thread_runs_every_trial_on_the_calling_thread():
    assert thread_growth("1", [TYPICAL, TYPICAL]) == [0, 0]


def test_the_pool_is_created_by_the_first_call_and_never_resized():
    # The caller works too, so a pool of t threads starts t - 1 workers. The
    # first call creates it even with no runs, or a window it then rejects.
    assert thread_growth("3", [[T3, 4, 2, 10, -1.0, 0], TYPICAL, TYPICAL]) == [2, 2, 2]
    assert thread_growth("4", [[T3, 4, 9, 10, -1.0, 5], TYPICAL]) == [3, 3]
    assert thread_growth("5", [[[], 0, 0, 0, 0.0, MAX_RUNS], TYPICAL]) == [4, 4]


@pytest.fixture(scope="module")
def default_growth():
    return thread_growth(None, [TYPICAL])


@pytest.mark.parametrize("variable", ["0", "", "abc", " 2", "+2", "2.0"])
def test_values_that_are_not_positive_decimals_keep_the_default(variable, default_growth):
    assert thread_growth(variable, [TYPICAL]) == default_growth


# The same calls under each trial path, in a fresh interpreter (TRELLISK_TRIALS is read once). The
# unrelated text's first call brings enough trial work to have the bounded path prove its approximate
# costs on the pool, so its later trials are bounded on them.
TRIAL_PATHS = textwrap.dedent("""
    import json
    import numpy as np
    import trellisk

    rng = np.random.default_rng(11)
    n, k, vocab_size, n_runs = 64, 40, 300, 8000

    def key():
        return (rng.integers(0, 2**24, size=(n, vocab_size)) * 2.0**-24).astype(np.float32)

    unrelated = rng.integers(0, vocab_size, size=48).tolist()
    median = float(np.median([trellisk.detect(unrelated, n, k, key(), 0.0) for _ in range(9)]))
    typical = [trellisk.permutation_test_parallel(unrelated, n, k, vocab_size, median, n_runs)
               for _ in range(2)]
    xi = key()
    keyed = [int(np.argmax(xi[i % n])) for i in range(48)]
    observed = trellisk.detect(keyed, n, k, xi, 0.0)
    lowest = trellisk.permutation_test_parallel(keyed, n, k, vocab_size, observed, 500)
    at_zero = trellisk.permutation_test_parallel(unrelated, n, k, vocab_size, 0.0, 500)
    print(json.dumps([typical, lowest, at_zero]))
""")


def trial_path_results(setting):
    env = dict(os.environ)
    env.pop("TRELLISK_TRIALS", None)
    if setting is not None:
        env["TRELLISK_TRIALS"] = setting
    out = subprocess.run([sys.executable, "-c", TRIAL_PATHS], env=env, capture_output=True,
                         text=True, timeout=300, check=True)
    return json.loads(out.stdout)


@pytest.fixture(scope="module")
def full_path_results():
    return trial_path_results("full")


@pytest.mark.parametrize("setting", [None, "bounded", "Full"])
def test_both_trial_paths_give_the_same_p_values(setting, full_path_results):
    # Every trial's outcome is the full computation's on the entries it drew, so the two paths'
    # counts are draws of one binomial law: at the median their difference stays within six
    # standard deviations (0.05 here) but for a chance below 1e-8.
    typical, lowest, at_zero = trial_path_results(setting)
    full_typical, full_lowest, full_at_zero = full_path_results
    for p in typical:
        assert abs(p - full_typical[0]) < 0.05
        assert 0.3 < p < 0.7
    assert lowest == full_lowest == 1 / 501
    assert at_zero == full_at_zero == 1.0


@pytest.mark.parametrize("threads", [1, 3])
def test_a_forked_child_gets_a_fresh_pool_and_reseeded_generators(threads):
    # On one thread every trial uses the calling thread's generator, so a
    # child that kept the parent's stream would repeat the parent's p-values.
    # The child starts with only the forking thread: its pool's workers are
    # its own.
    script = textwrap.dedent("""
        import json, sys
        sys.path[:0] = sys.argv[1:]
        import test_permutation
        parent, child, child_threads = test_permutation.fork_and_compare()
        print(json.dumps([child != parent, child_threads]))
    """)
    env = dict(os.environ, TRELLISK_NUM_THREADS=str(threads))
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    module_dir = os.path.dirname(os.path.abspath(trellisk.__file__))
    out = subprocess.run([sys.executable, "-c", script, tests_dir, module_dir], env=env,
                         capture_output=True, text=True, timeout=120, check=True)
    assert json.loads(out.stdout) == [True, threads]


LIMITED = textwrap.dedent("""
    import json, os, resource, sys, time
    import trellisk

    def threads():
        # A worker that the pool has just ended and joined may still be
        # listed for a moment: the count once it holds for 20 ms.
        count = len(os.listdir("/proc/self/task"))
        while True:
            time.sleep(0.02)
            now, count = count, len(os.listdir("/proc/self/task"))
            if now == count:
                return count

    limit, value, calls = json.loads(sys.argv[1])
    if limit == "processes":
        # A user of its own, with no other process: the limit then counts this
        # process's threads alone. (Root is not held to RLIMIT_NPROC at all.)
        if os.getuid() == 0:
            os.setgid(3_000_000_000 + os.getpid())
            os.setuid(3_000_000_000 + os.getpid())
        resource.setrlimit(resource.RLIMIT_NPROC, (value, value))
    else:
        with open("/proc/self/statm") as f:
            in_use = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (in_use + value, in_use + value))
    before = threads()
    steps = []
    for args in calls:
        try:
            result = trellisk.permutation_test_parallel(*args)
        except MemoryError:
            result = "MemoryError"
        steps.append([result, threads() - before])
    print(json.dumps(steps))
""")

# A call whose trials need more than the limited address space holds: a bounded
# trial the costs of 31 positions over 2,000,000 key rows (248 MB), a full one
# those of all 2,000 positions.
TOO_LARGE = [list(range(2000)), 2_000_000, 16, 5000, -30.0, 4]


@pytest.mark.parametrize("threads, limit, value, started", [
    # Not one worker can start: the calling thread works alone.
    ("15", "processes", 0, 0),
    # Four workers can start; the pool keeps half of them, and leaves the
    # rest of the limit to the process's other threads and children.
    ("15", "processes", 5, 2),
    # Stacks of 256 KiB and 32 MiB left free: some of 1023 workers fit.
    ("1024", "address space", 200 << 20, None),
], ids=["no thread", "some threads", "small address space"])
def test_a_pool_that_cannot_start_every_thread_goes_on_with_those_it_could(threads, limit, value, started):
    if limit == "processes" and value > 0 and os.getuid() != 0:
        pytest.skip("needs root, to give the child a user of its own")
    calls = [[T3, 4, 2, 10, -1.0, 0], TYPICAL, TYPICAL]
    if limit == "address space":
        calls += [TOO_LARGE, TYPICAL]  # MemoryError, and the pool goes on
    out = subprocess.run([sys.executable, "-c", LIMITED, json.dumps([limit, value, calls])],
                         env=child_env(threads), capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    steps = json.loads(out.stdout)
    growth = {grown for _, grown in steps}
    assert len(growth) == 1, steps  # one pool, made by the first call and kept
    if started is not None:
        assert growth == {started}
    else:
        assert 0 < growth.pop() < int(threads) - 1
    results = [result for result, _ in steps]
    assert results[0] == 1.0
    assert all(isinstance(p, float) and 0.0 < p <= 1.0 for p in results[1:3] + results[4:])
    assert results[3:4] == (["MemoryError"] if limit == "address space" else [])


MEMORY = textwrap.dedent("""
    import sys
    import trellisk

    def kib(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field))

    call = sys.argv[1]
    # 10,000 tokens of 50 ids against 3,400 rows: a cost table of 140 MB.
    tokens = [i % 50 for i in range(10_000)]
    n, k, vocab_size = 3_400, 2, 50
    xi = [[0.5] * vocab_size] * n
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from here
    before = kib("VmRSS:")
    if call == "detect":
        trellisk.detect(tokens, n, k, xi, 0.0)
    else:
        # Below the statistic of most keys, and above what bounds alone
        # decide: most trials make the costs of all their windows.
        trellisk.permutation_test_parallel(tokens, n, k, vocab_size, -18.0, 8)
    print(kib("VmHWM:") - before)
""")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine holds freed memory")
@pytest.mark.parametrize("trials, share", [(None, 0.25), ("full", 1.5)], ids=["bounded", "full"])
def test_the_trials_of_one_call_hold_no_more_than_their_budget(trials, share):
    # Many windows of a short window on a pool of 8 threads. A full trial
    # holds exactly detect's cost table, more than half of the 256 MiB budget,
    # so the full trials run one at a time: the test needs about what one
    # detect of the same input needs, not 8 times as much. A bounded trial
    # holds the costs of a chunk of windows at a time, so that even 8 of them
    # at once need far less than one detect.
    env = child_env("8")
    env.pop("TRELLISK_TRIALS", None)
    if trials is not None:
        env["TRELLISK_TRIALS"] = trials
    peak = {call: int(subprocess.run([sys.executable, "-c", MEMORY, call], env=env, capture_output=True,
                                     text=True, timeout=300, check=True).stdout)
            for call in ("detect", "test")}
    assert peak["detect"] > 130_000  # KiB: the cost table was made
    assert peak["test"] < share * peak["detect"], peak


INDEPENDENT = textwrap.dedent("""
    import json, sys
    import trellisk
    args, calls, n_runs = json.loads(sys.argv[1])
    print(json.dumps([round(trellisk.permutation_test_parallel(*args, n_runs) * (n_runs + 1)) - 1
                      for _ in range(calls)]))
""")


@pytest.mark.parametrize("trials", ["bounded", "full"])
def test_trial_keys_change_from_trial_to_trial(trials):
    # On one thread, with test_result at the median of the trials' statistic,
    # each call's count is binomial if every trial draws a key of its own. A
    # key kept for a thread, a call or a piece of the range makes whole runs
    # of trials share one outcome, and the counts spread far wider; keys that
    # repeat from call to call make the counts repeat too.
    rng = np.random.default_rng(5)
    tokens, n, k, vocab_size = list(range(8)), 4, 4, 16
    statistics = sorted(trellisk.detect(tokens, n, k, uniform_key(rng, n, vocab_size), 0.0) for _ in range(1001))
    calls, n_runs = 300, 10
    args = [tokens, n, k, vocab_size, statistics[500]]
    out = subprocess.run([sys.executable, "-c", INDEPENDENT, json.dumps([args, calls, n_runs])],
                         env=dict(child_env("1"), TRELLISK_TRIALS=trials), capture_output=True, text=True,
                         timeout=120, check=True)
    counts = json.loads(out.stdout)
    q = sum(counts) / (calls * n_runs)
    assert 0.25 < q < 0.75
    # The dispersion index, chi-square with calls - 1 degrees of freedom for
    # independent trials (mean 299, sd 24.5): outside 100 .. 600, 8 sd and
    # more away, it falls by chance with probability below 1e-12. Keys shared
    # by the pieces of one call (5, 2, 1, 1, 1 trials) give about 960.
    dispersion = sum((c - n_runs * q) ** 2 for c in counts) / (n_runs * q * (1 - q))
    assert 100 < dispersion < 600, (dispersion, counts[:20])
