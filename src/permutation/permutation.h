// The permutation test: the p-value of an observed statistic against random keys.
#pragma once

#include <cstdint>

#include "scoring/key_matrix.h"

namespace trellisk {

// (count + 1) / (n_runs + 1), where count is the number of trials whose
// statistic against a freshly drawn n x vocab_size uniform key, with gap cost
// 0, is at or below test_result. Throws LimitError when k > len(tokens) + 1
// and std::bad_alloc when a trial's storage cannot be allocated.
double permutation_test(const TokenSequence &tokens, uint64_t n, uint64_t k, uint64_t vocab_size,
                        float test_result, uint64_t n_runs);

}  // namespace trellisk
