// Trials of a corpus's sequences: bounded, or in full on the entries of the stream layout.
#include "row_trials.h"

#include <new>

#include "scoring/statistic.h"

namespace trellisk {

// A trial's full computation fills a cost table from its stream, then runs alignments only where a
// cheap lower bound does not already rule out a cost at or below the test result. TrialSlot::run
// chooses between that and the bounded trials, and sets up its workspace only when the sequence
// number changes. Calls with one number must therefore keep the same plan and the same `bounded`.
void fill_trial_costs_on_ids(const TrialPlan &plan, const KeyStream &origin, CostTable &table,
                             std::vector<float> &cheapest) {
    // Each id starts on a multiple of four words: with n = 5, row_words is 8 and entry (1, 2) is
    // word 17.
    const uint128 row_words = (static_cast<uint128>(plan.n()) + 3) / 4 * 4;
    fill_trial_costs(plan, table, cheapest.data(),
                     [&](size_t, size_t d, uint64_t r, size_t count, uint32_t *words) {
                         origin.fill(d * row_words + r, count, words);
                     });
}

uint64_t full_trial_on_ids(const TrialPlan &plan, const KeyStream &origin, CostTable &table,
                           std::vector<float> &cheapest) {
    fill_trial_costs_on_ids(plan, origin, table, cheapest);
    const float t = plan.test_result();
    // As run_trial: below what any alignment can cost, no alignment need run.
    if (static_cast<double>(t) < window_lower_bound(cheapest.data(), table.length(), plan.k()))
        return 0;
    return any_at_or_below(table, plan.k(), 0.0f, t) ? 1 : 0;
}

uint64_t TrialSlot::run(uint64_t sequence, const TrialPlan &plan, bool bounded,
                        TrialChoices *choices, const KeyStream &origin) {
    try {
        // A sequence numbered 0 would match the unbound mark and skip the setup.
        if (sequence != sequence_) {
            // Unbound until the setup is complete, so an exception midway cannot leave a
            // half-built workspace that passes for ready.
            sequence_ = 0;
            if (bounded) {
                table_.reset();
                if (bounded_) {
                    bounded_->rebind(plan, choices);
                } else {
                    bounded_.emplace(plan, ChunkBudget{}, choices);
                }
            } else {
                bounded_.reset();
                const size_t length = plan.tokens().size();
                if (!table_ || table_->length() != length || table_->n() != plan.n()) {
                    // Frees the old table first, so that two are never held at once.
                    table_.reset();
                    table_.emplace(length, plan.n());
                }
                cheapest_.resize(length);
            }
            sequence_ = sequence;
        }
        if (bounded) {
            // A copy, since `origin` is const and must stay at the trial's first word.
            KeyStream stream = origin;
            return bounded_->run(stream, approximation());
        }
        return full_trial_on_ids(plan, origin, *table_, cheapest_);
    } catch (const std::bad_alloc &) {
        release();
        throw;
    }
}

void TrialSlot::release() {
    sequence_ = 0;
    bounded_.reset();
    table_.reset();
    // Assigning an empty vector gives up the storage, which clear() would keep.
    cheapest_ = std::vector<float>();
}

}  // namespace trellisk
