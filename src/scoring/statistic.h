// The detection statistic: limits, the cost table and the alignment kernel behind one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>

#include "cost_fill.h"
#include "cost_table.h"
#include "key_matrix.h"
#include "located.h"
#include "tokens.h"

namespace trellisk {

// Everything here computes in the calling thread's floating-point mode;
// results are those of the mode that FloatModeGuard (platform/float_mode.h)
// sets, which the call frames and the worker pool hold while they compute.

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
// its n rows, folded in row-major order (window, then shift), NaN skipped;
// a NaN result is canonical_nan's.
// Requires 1 <= k <= costs.length() and n >= 1.
float min_statistic(const CostTable &costs, uint64_t k, float gamma);

// min_statistic's value, and the earliest cell of the fold that holds it
// (located.h), found in the same pass. Same requirements.
LocatedStatistic located_min_statistic(const CostTable &costs, uint64_t k, float gamma);

// True when some (window, shift) value is at or below threshold (NaN never
// is). Same requirements as min_statistic; it may stop at the first such value.
bool any_at_or_below(const CostTable &costs, uint64_t k, float gamma, float threshold);

// Over the rows first .. first + length - 1 of the table alone, as if they
// were the whole table: the first (window, shift) value in row-major order
// that is at or below threshold, or NaN when there is none. Requires
// 1 <= k <= length and first + length <= costs.length().
float first_at_or_below(const CostTable &costs, size_t first, size_t length, uint64_t k,
                        float gamma, float threshold);

// What the statistic needs of a key, taken while the key is read: the costs
// of its first n rows at the tokens' ids, and its number of rows. The rows
// come one at a time, or a whole key at once, and nothing else of them is
// kept, so memory lent by the caller can be let go as soon as the key has
// been read. Limit and allocation failures wait for statistic(), which throws
// them in the order detection_statistic checks them, so that an argument
// converted after the key fails first.
class KeyCosts {
public:
    KeyCosts(const TokenSequence &tokens, uint64_t n, uint64_t k)
        : tokens_(tokens), n_(n), k_(k), reads_key_(reads_key(tokens.size(), n, k)) {}

    // The number of rows the key reports, before its first row. When it is
    // at least n the table is made now and filled as the rows come; without
    // it the first n rows are kept until statistic().
    void expect_rows(size_t rows);

    // The next row: `length` entries, entry c being at(c).
    template <class At>
    void add_row(uint64_t length, At at) {
        const uint64_t r = rows_++;
        if (!reads_key_ || r >= n_ || out_of_memory_) return;
        hold_back_bad_alloc([&] {
            if (table_) {
                distinct_->fill_column(*table_, r, length, at);
                return;
            }
            for (uint64_t c = 0; c < length; ++c) kept_.values.push_back(at(c));
            kept_.end_row();
        });
    }

    // A whole key, KeyMatrix or StridedKey, instead of rows.
    template <class Key>
    void add_key(const Key &xi) {
        rows_ = xi.rows();
        if (!reads_key_ || rows_ < n_) return;
        hold_back_bad_alloc([&] {
            table_.emplace(tokens_.size(), n_);
            fill_costs(*table_, tokens_.data(), xi);
            complete_ = true;
        });
    }

    // The statistic at gap cost gamma: +inf for an empty search, 0 * gamma
    // for k = 0 (a NaN made canonical_nan's). Throws LimitError for an input outside the limits and
    // std::bad_alloc when the table does not fit.
    float statistic(float gamma);

    // The statistic and where it lies (located.h): for k = 0 every cell holds
    // 0 * gamma, so the first one does unless that is NaN. Throws as statistic().
    LocatedStatistic located(float gamma);

private:
    // statistic() and located(); `locate` asks for the cell.
    LocatedStatistic evaluate(float gamma, bool locate);

    template <class F>
    void hold_back_bad_alloc(F f) {
        try {
            f();
        } catch (const std::bad_alloc &) {
            out_of_memory_ = true;
            table_.reset();
            kept_ = KeyMatrix();
        }
    }

    const TokenSequence &tokens_;
    uint64_t n_, k_;
    bool reads_key_;
    uint64_t rows_ = 0;
    bool out_of_memory_ = false;
    bool complete_ = false;  // every position and the wrap columns are filled
    std::optional<CostTable> table_;
    std::optional<DistinctTokens> distinct_;
    KeyMatrix kept_;  // the first n rows, while there is no table
};

// The full statistic in one step: checks the limits (LimitError), handles the
// empty search (+inf) and k = 0 (0 * gamma), and otherwise builds the cost
// table (std::bad_alloc when it does not fit) and runs the kernel of
// active_isa(). Key is a KeyMatrix or a StridedKey.
template <class Key>
float detection_statistic(const TokenSequence &tokens, uint64_t n, uint64_t k, const Key &xi,
                          float gamma) {
    KeyCosts costs(tokens, n, k);
    costs.add_key(xi);
    return costs.statistic(gamma);
}

// detection_statistic's value, bit for bit, and where it lies (located.h).
template <class Key>
LocatedStatistic located_statistic(const TokenSequence &tokens, uint64_t n, uint64_t k,
                                   const Key &xi, float gamma) {
    KeyCosts costs(tokens, n, k);
    costs.add_key(xi);
    return costs.located(gamma);
}

}  // namespace trellisk
