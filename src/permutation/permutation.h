// The permutation test: the p-value of an observed statistic against random keys.
#pragma once

#include <cstdint>
#include <optional>

#include "scoring/tokens.h"

namespace trellisk {

class TrialPlan;
class WorkerPool;

// The trials of one call hold at most this much storage at once: when one
// trial's storage exceeds the budget's share of each thread, fewer trials run
// at a time, but always at least one.
constexpr uint64_t kTrialStorageBudget = uint64_t{256} << 20;

// The outcome that every trial has when it cannot depend on the key (no
// window or shift to read it, a NaN or nonnegative test_result, no token id
// inside the vocabulary), or nothing. Requires k <= len(tokens) + 1.
std::optional<bool> outcome_without_key(const TokenSequence &tokens, uint64_t n, uint64_t k,
                                        uint64_t vocab_size, float test_result);

// Bytes one trial of the plan holds, on the path that runs it: bounded
// where the mode and the plan allow, else full.
uint64_t storage_of_a_trial(const TrialPlan &plan);

// (count + 1) / (n_runs + 1), where count is the number of trials whose
// statistic against a freshly drawn n x vocab_size uniform key, with gap cost
// 0, is at or below test_result. Runs on the process-wide worker pool, which
// it obtains (creating it on the first call in a process) before anything
// else. Trials whose outcome cannot depend on the key are counted all at
// once. Throws LimitError when k > len(tokens) + 1, std::bad_alloc when a
// trial's storage cannot be allocated, EntropyError (a std::runtime_error)
// when a thread's generator cannot be keyed, and PoolError (another) when
// not even a pool of one thread can be set up. The trials run in the float
// mode of FloatModeGuard on every thread; the rest of the call (comparisons
// with test_result, the p-value's division) in the caller's, which should
// hold a guard too, as the call frames do.
double permutation_test(const TokenSequence &tokens, uint64_t n, uint64_t k, uint64_t vocab_size,
                        float test_result, uint64_t n_runs);

// The same on a given pool.
double permutation_test(WorkerPool &pool, const TokenSequence &tokens, uint64_t n, uint64_t k,
                        uint64_t vocab_size, float test_result, uint64_t n_runs);

}  // namespace trellisk
