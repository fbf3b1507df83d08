// The permutation test's p-value: trials summed over the worker pool.
#include "permutation.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "approximation.h"
#include "bounded_trial.h"
#include "platform/pool.h"
#include "scoring/pairing.h"
#include "scoring/statistic.h"
#include "trial.h"
#include "trial_mode.h"
#include "trial_runner.h"

namespace trellisk {

// With gap cost 0 and pairing costs at most 0 a statistic that
// reads the key is never above 0.0; and when no token id lies inside the
// vocabulary nothing pairs, so every alignment costs exactly 0.0.
std::optional<bool> outcome_without_key(const TokenSequence &tokens, uint64_t n, uint64_t k,
                                        uint64_t vocab_size, float test_result) {
    if (!reads_key(tokens.size(), n, k)) {
        const bool empty = n == 0 || k == tokens.size() + 1;
        return (empty ? kInfinity : 0.0f) <= test_result;
    }
    if (std::isnan(test_result) || test_result >= 0.0f) return test_result >= 0.0f;
    const bool pairs = std::any_of(tokens.begin(), tokens.end(),
                                   [&](int64_t id) { return within_row(id, vocab_size); });
    if (!pairs) return false;
    return std::nullopt;
}

uint64_t storage_of_a_trial(const TrialPlan &plan) {
    if (runs_bounded(plan)) return BoundedTrials::storage_bytes(plan);
    return trial_storage_bytes(plan);
}

namespace {

// Threads that may run trials at once when each holds `bytes`, so that
// together they stay within kTrialStorageBudget; always at least one.
unsigned threads_within_budget(uint64_t bytes) {
    if (bytes == 0) return ~0u;
    return static_cast<unsigned>(std::clamp<uint64_t>(kTrialStorageBudget / bytes, 1, ~0u));
}

}  // namespace

double permutation_test(WorkerPool &pool, const TokenSequence &tokens, uint64_t n, uint64_t k,
                        uint64_t vocab_size, float test_result, uint64_t n_runs) {
    check_window_length(tokens.size(), k);
    uint64_t count;
    if (const auto outcome = outcome_without_key(tokens, n, k, vocab_size, test_result)) {
        count = *outcome ? n_runs : 0;  // every trial at once, however many
    } else {
        const TrialPlan plan(tokens, n, k, vocab_size, test_result);
        prepare_bounded_trials(pool, plan, n_runs);
        TrialRunner runner(plan);
        count = pool.sum(
            n_runs, [&runner](uint64_t begin, uint64_t end) { return runner.run(begin, end); },
            threads_within_budget(storage_of_a_trial(plan)));
    }
    // Both converted before adding, so n_runs = 2^64 - 1 gives 2^64, not 0.
    return (static_cast<double>(count) + 1.0) / (static_cast<double>(n_runs) + 1.0);
}

double permutation_test(const TokenSequence &tokens, uint64_t n, uint64_t k, uint64_t vocab_size,
                        float test_result, uint64_t n_runs) {
    // The pool comes first, on every call and whatever the arguments, so the
    // first call creates it even when it then fails the window-length limit.
    WorkerPool &pool = process_pool();
    return permutation_test(pool, tokens, n, k, vocab_size, test_result, n_runs);
}

}  // namespace trellisk
