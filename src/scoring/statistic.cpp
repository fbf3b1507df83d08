// The detection statistic behind detect: limits, empty searches, cost table, kernel.
#include "statistic.h"

#include <string>

#include "kernels.h"
#include "pairing.h"

namespace trellisk {

void check_window_length(size_t length, uint64_t k) {
    if (k > static_cast<uint64_t>(length) + 1)
        throw LimitError("k = " + std::to_string(k) + " exceeds len(tokens) + 1 = " +
                         std::to_string(static_cast<uint64_t>(length) + 1));
}

void check_key_rows(size_t length, uint64_t n, uint64_t k, size_t rows) {
    if (reads_key(length, n, k) && rows < n)
        throw LimitError("xi has " + std::to_string(rows) + (rows == 1 ? " row" : " rows") +
                         ", fewer than n = " + std::to_string(n));
}

float min_statistic(const CostTable &costs, uint64_t k, float gamma) {
    return min_statistic_with(costs, k, gamma, active_kernel(), Arithmetic::automatic);
}

bool any_at_or_below(const CostTable &costs, uint64_t k, float gamma, float threshold) {
    return any_at_or_below_with(costs, k, gamma, threshold, active_kernel(), Arithmetic::automatic);
}

}  // namespace trellisk
