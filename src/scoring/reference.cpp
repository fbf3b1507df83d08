// Deliberately plain detection statistic, written as the recurrence reads; fast paths match it.
#include "reference.h"

#include <cmath>
#include <vector>

#include "pairing.h"

namespace trellisk::reference {

float levenshtein(const int64_t *window, size_t m, const RowRef *rows, size_t c, float gamma) {
    std::vector<std::vector<float>> table(m + 1, std::vector<float>(c + 1, 0.0f));

    // Borders are j * gamma with a single rounding, never accumulated.
    for (size_t j = 0; j <= c; ++j) table[0][j] = static_cast<float>(j) * gamma;
    for (size_t e = 1; e <= m; ++e) {
        table[e][0] = static_cast<float>(e) * gamma;
        for (size_t j = 1; j <= c; ++j) {
            const float a = table[e - 1][j] + gamma;  // token e-1 left unpaired
            const float b = table[e][j - 1] + gamma;  // row j-1 left unpaired
            const float p = pairing_cost(window[e - 1], rows[j - 1].data, rows[j - 1].length);
            const float d = p + table[e - 1][j - 1];  // token e-1 paired with row j-1
            table[e][j] = nan_min(nan_min(a, b), d);
        }
    }
    return table[m][c];
}

LocatedStatistic located_statistic(const TokenSequence &tokens, uint64_t n, uint64_t k,
                                   const KeyMatrix &xi, float gamma) {
    const size_t windows = tokens.size() + 1 - k;
    if (windows == 0 || n == 0) return {kInfinity, std::nullopt};

    std::vector<std::vector<float>> scores(windows, std::vector<float>(n, 0.0f));
    for (size_t s = 0; s < windows; ++s) {
        for (uint64_t i = 0; i < n; ++i) {
            std::vector<RowRef> rows;
            for (uint64_t l = 0; l < k; ++l) {
                const size_t r = (i + l) % n;
                rows.push_back({xi.row(r), xi.row_length(r)});
            }
            scores[s][i] = levenshtein(tokens.data() + s, k, rows.data(), rows.size(), gamma);
        }
    }

    // The cell moves with the fold: nan_min(result, y) is y exactly when
    // result is NaN or y < result.
    float result = scores[0][0];
    ScoreCell cell{0, 0};
    for (size_t s = 0; s < windows; ++s) {
        for (uint64_t i = 0; i < n; ++i) {
            if (s == 0 && i == 0) continue;
            if (std::isnan(result) || scores[s][i] < result) cell = {s, i};
            result = nan_min(result, scores[s][i]);
        }
    }
    if (std::isnan(result)) return {canonical_nan(result), std::nullopt};
    return {result, cell};
}

float detection_statistic(const TokenSequence &tokens, uint64_t n, uint64_t k, const KeyMatrix &xi,
                          float gamma) {
    return located_statistic(tokens, n, k, xi, gamma).statistic;
}

}  // namespace trellisk::reference
