// The detection statistic behind detect: limits, empty searches, cost table, kernel.
#include "statistic.h"

#include "kernels.h"
#include "pairing.h"

namespace trellisk {

const char *LimitError::what() const noexcept {
    return limit_ == Limit::window_length ? "k exceeds len(tokens) + 1"
                                          : "xi has fewer than n rows";
}

void check_window_length(size_t length, uint64_t k) {
    const uint64_t bound = static_cast<uint64_t>(length) + 1;
    if (k > bound) throw LimitError(LimitError::Limit::window_length, k, bound);
}

void check_key_rows(size_t length, uint64_t n, uint64_t k, size_t rows) {
    if (reads_key(length, n, k) && rows < n)
        throw LimitError(LimitError::Limit::key_rows, static_cast<uint64_t>(rows), n);
}

float min_statistic(const CostTable &costs, uint64_t k, float gamma) {
    return min_statistic_with(costs, k, gamma, active_isa(), arithmetic_for(gamma));
}

bool any_at_or_below(const CostTable &costs, uint64_t k, float gamma, float threshold) {
    return any_at_or_below_with(costs, k, gamma, threshold, active_isa(), arithmetic_for(gamma));
}

}  // namespace trellisk
