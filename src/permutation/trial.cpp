// Full permutation trials: lazily drawn keys, the cost table, and early stopping.
#include "trial.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "bounds.h"
#include "scoring/cost_fill.h"
#include "scoring/pairing.h"
#include "scoring/statistic.h"

namespace trellisk {

KeyMatrix draw_key_matrix(KeyStream &stream, uint64_t n, uint64_t vocab_size) {
    KeyMatrix xi;
    constexpr size_t kMax = std::numeric_limits<size_t>::max() / sizeof(size_t) - 1;
    if (n > kMax || (vocab_size != 0 && n > kMax / vocab_size)) throw std::bad_alloc();
    xi.values.reserve(static_cast<size_t>(n * vocab_size));
    xi.offsets.reserve(static_cast<size_t>(n) + 1);
    for (uint64_t r = 0; r < n; ++r) {
        for (uint64_t c = 0; c < vocab_size; ++c) xi.values.push_back(key_value(stream.next()));
        xi.end_row();
    }
    return xi;
}

TrialPlan::TrialPlan(const TokenSequence &tokens, uint64_t n, uint64_t k, uint64_t vocab_size,
                     float test_result)
    : tokens_(tokens),
      n_(n),
      k_(k),
      vocab_size_(vocab_size),
      test_result_(test_result),
      reads_key_(trellisk::reads_key(tokens.size(), n, k)) {
    if (!reads_key_) return;
    source_ = first_occurrences(tokens.data(), tokens.size());
    for (size_t pos = 0; pos < tokens.size(); ++pos) {
        if (!within_row(tokens[pos], vocab_size)) source_[pos] = kOutside;
        distinct_ += source_[pos] == pos ? 1 : 0;
    }
}

TrialWorkspace::TrialWorkspace(const TrialPlan &plan) : plan_(plan) {
    if (!plan.reads_key()) return;
    table_.emplace(plan.tokens().size(), plan.n());
    cheapest_.resize(plan.tokens().size());
}

const CostTable &TrialWorkspace::draw_costs(KeyStream &stream) {
    const uint64_t vocab_size = plan_.vocab_size();
    const TokenSequence &tokens = plan_.tokens();
    // Entry (r, id) of the matrix is word r * vocab_size + id.
    fill_trial_costs(plan_, *table_, cheapest_.data(),
                     [&](size_t pos, size_t, uint64_t r, size_t count, uint32_t *words) {
                         const uint64_t id = static_cast<uint64_t>(tokens[pos]);
                         stream.gather(static_cast<uint128>(r) * vocab_size + id, vocab_size, count,
                                       words);
                     });
    stream.advance(plan_.words_per_trial());
    return *table_;
}

double TrialWorkspace::lower_bound() const {
    return window_lower_bound(cheapest_.data(), cheapest_.size(), plan_.k());
}

uint64_t trial_storage_bytes(const TrialPlan &plan) {
    if (!plan.reads_key()) return 0;
    return full_trial_bytes(plan.tokens().size(), plan.n(), plan.k());
}

namespace {

// The statistic when the key is not read: +inf for an empty search, else the
// zero-length windows' 0 * 0.0.
float statistic_without_key(const TrialPlan &plan) {
    const bool empty = plan.n() == 0 || plan.k() == plan.tokens().size() + 1;
    return empty ? kInfinity : 0.0f;
}

}  // namespace

uint64_t run_trial(const TrialPlan &plan, TrialWorkspace *workspace, KeyStream &stream) {
    const float t = plan.test_result();
    if (!plan.reads_key()) {
        stream.advance(plan.words_per_trial());
        return statistic_without_key(plan) <= t ? 1 : 0;
    }
    // With gap cost 0 and every pairing cost at most 0 the statistic is at
    // most 0.0, so these outcomes are known before the key is looked at.
    if (std::isnan(t) || t >= 0.0f) {
        stream.advance(plan.words_per_trial());
        return t >= 0.0f ? 1 : 0;
    }
    const CostTable &costs = workspace->draw_costs(stream);
    // Below what any alignment can cost, as for a text that follows its own
    // key: no trial reaches it, and the alignments need not run.
    if (static_cast<double>(t) < workspace->lower_bound()) return 0;
    // A nonempty search has min <= t exactly when some value is <= t.
    return any_at_or_below(costs, plan.k(), 0.0f, t) ? 1 : 0;
}

float trial_statistic(const TrialPlan &plan, TrialWorkspace *workspace, KeyStream &stream) {
    if (!plan.reads_key()) {
        stream.advance(plan.words_per_trial());
        return statistic_without_key(plan);
    }
    return min_statistic(workspace->draw_costs(stream), plan.k(), 0.0f);
}

}  // namespace trellisk
