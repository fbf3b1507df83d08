// The detection statistic: limits, the cost table and the alignment kernel behind one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>

#include "cost_fill.h"
#include "cost_table.h"
#include "tokens.h"

namespace trellisk {

// An input outside the limits within which the statistic is defined. It
// carries the numbers; the call frames word the message.
class LimitError : public std::exception {
public:
    enum class Limit {
        window_length,  // value k exceeds bound len(tokens) + 1
        key_rows,       // value, the rows of xi, is below bound n
    };

    LimitError(Limit limit, uint64_t value, uint64_t bound)
        : limit_(limit), value_(value), bound_(bound) {}

    Limit limit() const { return limit_; }
    uint64_t value() const { return value_; }
    uint64_t bound() const { return bound_; }
    const char *what() const noexcept override;

private:
    Limit limit_;
    uint64_t value_, bound_;
};

// Throws LimitError when k exceeds length + 1: there would be fewer than zero windows.
void check_window_length(size_t length, uint64_t k);

// True when the statistic reads the key at all: at least one window of at
// least one token and at least one shift.
inline bool reads_key(size_t length, uint64_t n, uint64_t k) {
    return k >= 1 && k <= length && n >= 1;
}

// Throws LimitError when the key would be read and has fewer than n rows.
void check_key_rows(size_t length, uint64_t n, uint64_t k, size_t rows);

// Minimum over every window of k positions of the table and every shift of
// its n rows, folded in row-major order (window, then shift), NaN skipped.
// Requires 1 <= k <= costs.length() and n >= 1.
float min_statistic(const CostTable &costs, uint64_t k, float gamma);

// True when some (window, shift) value is at or below threshold (NaN never
// is). Same requirements as min_statistic; it may stop at the first such value.
bool any_at_or_below(const CostTable &costs, uint64_t k, float gamma, float threshold);

// The full statistic: checks the limits (LimitError), handles the empty search
// (+inf) and k = 0 (0 * gamma), and otherwise builds the cost table
// (std::bad_alloc when it does not fit) and runs the kernel of active_isa().
// Key is a KeyMatrix or a StridedKey.
template <class Key>
float detection_statistic(const TokenSequence &tokens, uint64_t n, uint64_t k, const Key &xi,
                          float gamma) {
    check_window_length(tokens.size(), k);
    if (k == tokens.size() + 1 || n == 0) return std::numeric_limits<float>::infinity();
    if (k == 0) return 0.0f * gamma;
    check_key_rows(tokens.size(), n, k, xi.rows());
    CostTable costs(tokens.size(), n);
    fill_costs(costs, tokens.data(), xi);
    return min_statistic(costs, k, gamma);
}

}  // namespace trellisk
