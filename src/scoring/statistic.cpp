// The detection statistic behind detect: limits, empty searches, cost table, kernel.
#include "statistic.h"

#include <string>
#include <vector>

#include "pairing.h"

namespace trellisk {

void check_window_length(size_t length, uint64_t k) {
    if (k > static_cast<uint64_t>(length) + 1)
        throw LimitError("k = " + std::to_string(k) + " exceeds len(tokens) + 1 = " +
                         std::to_string(static_cast<uint64_t>(length) + 1));
}

void check_key_rows(size_t length, uint64_t n, uint64_t k, size_t rows) {
    if (reads_key(length, n, k) && rows < n)
        throw LimitError("xi has " + std::to_string(rows) + " rows, fewer than n = " +
                         std::to_string(n));
}

namespace {

// Plain dynamic programme over the cost table, one rolling row per (window, shift).
template <class Visit>
void for_each_score(const CostTable &costs, uint64_t k, float gamma, Visit visit) {
    const uint64_t n = costs.n();
    const size_t windows = costs.length() - k + 1;
    std::vector<float> prev(k + 1), cur(k + 1), border(k + 1);
    for (size_t j = 0; j <= k; ++j) border[j] = static_cast<float>(j) * gamma;
    for (size_t s = 0; s < windows; ++s) {
        for (uint64_t i = 0; i < n; ++i) {
            prev = border;
            for (size_t e = 1; e <= k; ++e) {
                const float *c = costs.row(s + e - 1);
                cur[0] = border[e];
                uint64_t col = i;
                for (size_t j = 1; j <= k; ++j) {
                    const float a = prev[j] + gamma;
                    const float b = cur[j - 1] + gamma;
                    const float d = c[col] + prev[j - 1];
                    cur[j] = nan_min(nan_min(a, b), d);
                    if (++col == n) col = 0;
                }
                prev.swap(cur);
            }
            if (!visit(prev[k])) return;
        }
    }
}

}  // namespace

float min_statistic(const CostTable &costs, uint64_t k, float gamma) {
    bool first = true;
    float result = kInfinity;
    for_each_score(costs, k, gamma, [&](float score) {
        result = first ? score : nan_min(result, score);
        first = false;
        return true;
    });
    return result;
}

bool any_at_or_below(const CostTable &costs, uint64_t k, float gamma, float threshold) {
    bool found = false;
    for_each_score(costs, k, gamma, [&](float score) {
        found = score <= threshold;
        return !found;
    });
    return found;
}

float detection_statistic(const TokenSequence &tokens, uint64_t n, uint64_t k, const KeyMatrix &xi,
                          float gamma) {
    check_window_length(tokens.size(), k);
    if (k == tokens.size() + 1 || n == 0) return kInfinity;
    if (k == 0) return 0.0f * gamma;
    check_key_rows(tokens.size(), n, k, xi.rows());
    CostTable costs(tokens.size(), n);
    fill_costs(costs, tokens.data(), xi);
    return min_statistic(costs, k, gamma);
}

}  // namespace trellisk
