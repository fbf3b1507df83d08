"""Sequential p-values (stop_after): valid on null texts, and keyed texts keep the decisions of the fixed test."""

import math

import numpy as np

from trellisk_corpus import score

L, N, VOCAB = 12, 8, 64


def one_sided_ks(p_values):
    """D+ = the largest excess of the empirical distribution of the p-values over the uniform one."""
    p = np.sort(p_values)
    return float(np.max(np.arange(1, len(p) + 1) / len(p) - p))


def test_null_p_values_are_valid():
    """Every null text gets a fresh key: texts that share one key do not give independent p-values.

    A valid test has P(D+ > d) <= exp(-2 T d^2) (Dvoretzky-Kiefer-Wolfowitz, one-sided, which holds for
    super-uniform p-values too), 1e-7 at the threshold below. The one-at-a-time rule reports H / T for the
    trial T of the H-th hit; one that stops at the H-th hit in the order trials finish, or reports H / (T + 1)
    as if T were one more, gives p-values below the uniform ones.
    """
    rng = np.random.default_rng(20240611)
    texts, n_runs, stop_after = 1500, 99, 5
    records = []
    for _ in range(texts):
        key = rng.random((N, VOCAB), dtype=np.float32)
        tokens = rng.integers(0, VOCAB, L)
        records += score([tokens], key, n_runs=n_runs, stop_after=stop_after)
    p_values = [r["p_value"] for r in records]
    threshold = math.sqrt(math.log(1e7) / (2 * texts))
    assert one_sided_ks(p_values) < threshold
    stopped = [r for r in records if r["trials"] < n_runs]
    assert stopped, "no test stopped early"
    for r in stopped:  # the one-at-a-time value H / T, T being the trial of the H-th hit
        assert r["p_value"] == stop_after / r["trials"]
    for r in records:
        if r["trials"] == n_runs and r["p_value"] * (n_runs + 1) <= stop_after:  # fewer than H hits
            count = r["p_value"] * (n_runs + 1) - 1
            assert count == round(count)


def test_keyed_texts_run_every_trial_and_keep_their_decisions():
    rng = np.random.default_rng(7)
    n_runs = 199
    sequences, keys = [], []
    for _ in range(10):
        key = rng.random((N, VOCAB), dtype=np.float32)
        tokens = rng.integers(0, VOCAB, L)
        key[np.arange(L) % N, tokens] = np.float32(1 - 2**-24)  # the text follows its key
        sequences.append(tokens)
        keys.append(key)
    for tokens, key in zip(sequences, keys):
        (fixed,) = score([tokens], key, n_runs=n_runs)
        (sequential,) = score([tokens], key, n_runs=n_runs, stop_after=5)
        assert sequential["statistic"] == fixed["statistic"]
        assert (sequential["p_value"], sequential["trials"]) == (fixed["p_value"], fixed["trials"]) == \
            (1 / (n_runs + 1), n_runs)
