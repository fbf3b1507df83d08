// The detection statistic behind detect: limits, empty searches, cost table, kernel.
#include "statistic.h"

#include "kernels.h"
#include "pairing.h"
#include "pruned_search.h"

namespace trellisk {

const char *LimitError::what() const noexcept {
    return limit_ == Limit::window_length ? "k exceeds len(tokens) + 1"
                                          : "xi has fewer than n rows";
}

void check_window_length(size_t length, uint64_t k) {
    // k = length + 1 passes and means zero windows. With 5 tokens the bound is 6: k = 6 is
    // accepted and k = 7 throws with value 7 and bound 6.
    const uint64_t bound = static_cast<uint64_t>(length) + 1;
    if (k > bound) throw LimitError(LimitError::Limit::window_length, k, bound);
}

void check_key_rows(size_t length, uint64_t n, uint64_t k, size_t rows) {
    // A short key matters only if it is read: with k = 0, n = 0 or k > length, even a key of zero
    // rows passes.
    if (reads_key(length, n, k) && rows < n)
        throw LimitError(LimitError::Limit::key_rows, static_cast<uint64_t>(rows), n);
}

namespace {

// The pruned search where it applies and pays, which knows its cell anyway;
// otherwise the kernel, which keeps the cell only when asked to.
LocatedStatistic min_statistic_of(const CostTable &costs, uint64_t k, float gamma, bool locate) {
    const Isa isa = active_isa();
    // Soundness is tested before profit, and an empty result from pruned_statistic falls through
    // to the kernel. This path returns a cell even when locate is false; min_statistic drops it.
    if (pruned_search_sound(k, gamma) &&
        pruned_search_pays(costs.length(), costs.n(), k, shifts_kernel_for(isa).lanes))
        if (const auto cell = pruned_statistic(costs, k, gamma, isa))
            return {cell->value, ScoreCell{cell->window, cell->shift}};
    if (locate) return located_statistic_with(costs, k, gamma, isa, arithmetic_for(gamma));
    return {min_statistic_with(costs, k, gamma, isa, arithmetic_for(gamma)), std::nullopt};
}

}  // namespace

float min_statistic(const CostTable &costs, uint64_t k, float gamma) {
    return min_statistic_of(costs, k, gamma, false).statistic;
}

LocatedStatistic located_min_statistic(const CostTable &costs, uint64_t k, float gamma) {
    return min_statistic_of(costs, k, gamma, true);
}

bool any_at_or_below(const CostTable &costs, uint64_t k, float gamma, float threshold) {
    return any_at_or_below_with(costs, k, gamma, threshold, active_isa(), arithmetic_for(gamma));
}

float first_at_or_below(const CostTable &costs, size_t first, size_t length, uint64_t k,
                        float gamma, float threshold) {
    return first_at_or_below_with(costs, first, length, k, gamma, threshold, active_isa(),
                                  arithmetic_for(gamma));
}

void KeyCosts::expect_rows(size_t rows) {
    // A table is made at most once and only before the first row, since columns of rows already
    // added would stay unfilled. A key reporting fewer than n rows gets no table, because
    // evaluate() will reject it.
    if (!reads_key_ || rows < n_ || rows_ != 0 || table_ || out_of_memory_) return;
    hold_back_bad_alloc([&] {
        // distinct_ is set before table_, because add_row tests table_ alone and then dereferences
        // distinct_.
        distinct_.emplace(tokens_.data(), tokens_.size());
        table_.emplace(tokens_.size(), n_);
    });
}

float KeyCosts::statistic(float gamma) { return evaluate(gamma, false).statistic; }

LocatedStatistic KeyCosts::located(float gamma) { return evaluate(gamma, true); }

LocatedStatistic KeyCosts::evaluate(float gamma, bool locate) {
    const size_t length = tokens_.size();
    check_window_length(length, k_);
    // This test precedes the k = 0 case, so n = 0 gives +inf even when k = 0.
    if (k_ == length + 1 || n_ == 0) return {kInfinity, std::nullopt};
    if (k_ == 0) {
        // The product is kept rather than a literal 0: an infinite or NaN gamma makes it NaN, and
        // a negative gamma makes it -0.0.
        const float value = canonical_nan(0.0f * gamma);
        if (std::isnan(value)) return {value, std::nullopt};
        return {value, ScoreCell{0, 0}};
    }
    // The row limit is checked before the stored allocation failure, so a key that is both short
    // and too large reports LimitError.
    check_key_rows(length, n_, k_, rows_);
    if (out_of_memory_) throw std::bad_alloc();
    // Without a table the rows were collected in kept_, and the whole table is built from them
    // now.
    if (!table_) {
        table_.emplace(length, n_);
        fill_costs(*table_, tokens_.data(), kept_);
    } else if (!complete_) {
        // Columns filled by add_row still lack some entries, which complete() supplies once.
        distinct_->complete(*table_);
    }
    // Later calls with another gamma reuse the finished table, since gamma enters only in the
    // search below.
    complete_ = true;
    return min_statistic_of(*table_, k_, gamma, locate);
}

}  // namespace trellisk
