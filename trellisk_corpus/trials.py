"""P-values from the module's permutation test: the fixed test, and the sequential test that stops early.

Both run their trials through permutation_test_parallel in calls of bounded length: a call holds the
interpreter lock throughout, so a long one would stall everything else in the process (a Dask
worker's heartbeats, a progress bar, Ctrl-C). A call of m trials returns (c + 1) / (m + 1), from
which its count c is recovered exactly, and counts of several calls add up to that of one long call.
"""

import functools
import math
import os
import time
from typing import Tuple

import numpy as np

import trellisk

# Seconds one call may take, about: short enough for a Dask worker to answer its scheduler in time.
CALL_SECONDS = 0.5
# Before the first call of a process has been timed: alignment cells a second on each thread.
_PRIOR_CELLS_PER_SECOND = 1e9


@functools.lru_cache(maxsize=None)
def pool_threads() -> int:
    """The module's worker pool size, as it chooses it: TRELLISK_NUM_THREADS, else the processors.

    Read once, as the module reads it once when it creates its pool.
    """
    setting = os.environ.get("TRELLISK_NUM_THREADS", "")
    if setting.isdigit() and int(setting) > 0:
        return min(int(setting), 1024)
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


def most_trials_per_call() -> int:
    """The most trials one call may run for its count to be recovered exactly from its p-value.

    A call of m trials with count c returns p = (c + 1.0) / (m + 1.0) in doubles (count_from_p).

    Derivation: for m + 1 < 2^53 both c + 1 and m + 1 are exact doubles, and q = (c + 1) / (m + 1) lies
    in (0, 1]. p is q rounded to the nearest double; doubles below 1 are at most 2^-53 apart, so
    |p - q| <= 2^-54 and |p (m + 1) - (c + 1)| <= (m + 1) 2^-54 < 1/2. The integer nearest to p (m + 1),
    computed exactly, is therefore c + 1. From m + 1 = 2^54 on, neighbouring counts near m give the
    same p, and no method can tell them apart.
    """
    return 2**53 - 2


def count_from_p(p: float, m: int) -> int:
    """The count c of a call of m trials (m <= most_trials_per_call()) from its p-value, exactly."""
    numerator, denominator = p.as_integer_ratio()  # p = numerator / denominator, a power of two
    return (2 * numerator * (m + 1) + denominator) // (2 * denominator) - 1


class Trials:
    """Runs the trials of one sequence's test; learns from every call how many trials fit in CALL_SECONDS."""

    # Seconds a trial takes per alignment cell, over the whole pool; shared by every test in the process.
    seconds_per_cell = 0.0

    def __init__(self, tokens: np.ndarray, n: int, k: int, vocab_size: int, statistic: float):
        self.args = (tokens, n, k, vocab_size, statistic)
        # The cells of one trial: every window against every shift, a (k + 1) x (k + 1) table each.
        self.cells = max(1, (len(tokens) - k + 1) * n * k * k)
        self.threads = pool_threads()

    def most_per_call(self) -> int:
        per_cell = Trials.seconds_per_cell or 1.0 / (_PRIOR_CELLS_PER_SECOND * self.threads)
        return max(1, min(most_trials_per_call(), int(CALL_SECONDS / (per_cell * self.cells))))

    def count(self, m: int) -> int:
        """Runs m trials in one call; returns how many came at or below the statistic."""
        started = time.perf_counter()
        p = trellisk.permutation_test_parallel(*self.args, m)
        seconds = time.perf_counter() - started
        if seconds > 1e-3:  # shorter calls say more about the call's overhead than about trials
            Trials.seconds_per_cell = seconds / (m * self.cells)
        return count_from_p(p, m)

    def fixed(self, n_runs: int) -> Tuple[float, int]:
        """The permutation test of n_runs trials: ((count + 1) / (n_runs + 1), n_runs)."""
        done = hits = 0
        while done < n_runs:
            m = min(self.most_per_call(), n_runs - done)
            hits += self.count(m)
            done += m
        return (hits + 1) / (n_runs + 1), n_runs

    def sequential(self, n_runs: int, stop_after: int) -> Tuple[float, int]:
        """The sequential test that stops at the stop_after-th hit; returns (p-value, trials run).

        One trial at a time, stopping at the trial T of the H-th hit and reporting H / T is the valid
        sequential Monte Carlo test. Here trials come in batches, so T is only known to lie in the last
        batch: with b trials and h hits before it, T >= b + H - h, and H / (b + H - h) is never below
        H / T. Batch sizes depend only on the trials before them, which keeps the test valid.
        """
        done = hits = 0
        while done < n_runs:
            m = min(self.next_batch(done, hits, stop_after), self.most_per_call(), n_runs - done)
            found = self.count(m)
            if hits + found >= stop_after:
                return min(1.0, stop_after / (done + stop_after - hits)), done + m
            hits += found
            done += m
        return (hits + 1) / (n_runs + 1), n_runs

    def next_batch(self, done: int, hits: int, stop_after: int) -> int:
        """The trials the hits so far say are still needed, at most twice as many as already run.

        Rounded up to whole rounds of the pool, since a batch smaller than the pool leaves threads idle.
        Every call has a cost of its own (measured at L = 200 on 15 threads: about 1 ms, against 0.022 ms
        a trial), so fewer, larger batches beat closer stops: simulated with those costs, this rule runs
        about 13% more trials than one trial at a time would, against 7% for batches of half the need,
        and takes a sixth less time.
        """
        needed = (stop_after - hits) * (done + 1) / (hits + 1)
        size = min(max(2 * done, stop_after), needed)
        rounds = max(1, math.ceil(size / self.threads))
        return rounds * self.threads
