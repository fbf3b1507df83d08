// The permutation test's p-value: trials summed over the worker pool.
#include "permutation.h"

#include "bounded_trial.h"
#include "platform/pool.h"
#include "scoring/statistic.h"
#include "trial.h"

namespace trellisk {

double permutation_test(WorkerPool &pool, const TokenSequence &tokens, uint64_t n, uint64_t k,
                        uint64_t vocab_size, float test_result, uint64_t n_runs) {
    check_window_length(tokens.size(), k);
    const TrialPlan plan(tokens, n, k, vocab_size, test_result);
    prepare_bounded_trials(pool, plan, n_runs);
    const uint64_t count = pool.sum(
        n_runs, [&plan](uint64_t begin, uint64_t end) { return run_trials(plan, begin, end); });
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
