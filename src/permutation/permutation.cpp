// Placeholder until the worker pool lands.
#include "permutation.h"

#include "scoring/statistic.h"

namespace trellisk {

double permutation_test(const TokenSequence &tokens, uint64_t, uint64_t k, uint64_t, float,
                        uint64_t n_runs) {
    check_window_length(tokens.size(), k);
    return 1.0 / (static_cast<double>(n_runs) + 1.0);
}

}  // namespace trellisk
