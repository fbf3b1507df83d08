// One thread's trials of a corpus's sequences, each from the entries of its own stream.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "permutation/bounded_trial.h"
#include "permutation/trial.h"
#include "platform/key_stream.h"
#include "scoring/cost_table.h"

namespace trellisk {

// The full computation of one trial on the entries of the stream layout
// (trial_streams.h) from `origin`, whose position is a whole block: entry
// (r, d) of the d-th distinct id is word d * row_words + r. The same
// entries that BoundedTrials draws from there, so both give one outcome.
// `table` holds len(tokens) positions of n rows and `cheapest` as many
// floats. Requires plan.reads_key() and a test_result below 0.
uint64_t full_trial_on_ids(const TrialPlan &plan, const KeyStream &origin, CostTable &table,
                           std::vector<float> &cheapest);

// The cost table of that trial, and each position's cheapest cost, as
// full_trial_on_ids fills them (fill_trial_costs, trial.h).
void fill_trial_costs_on_ids(const TrialPlan &plan, const KeyStream &origin, CostTable &table,
                             std::vector<float> &cheapest);

// A thread's workspace for trials, kept from task to task and taken up by the
// next sequence's plan without allocating where it fits (BoundedTrials::
// rebind). Sequences are told apart by a number of their own, never by the
// address of their plan, which a later sequence may reuse.
class TrialSlot {
public:
    // The outcome of the trial that reads `origin`: bounded trials where
    // `bounded`, learning in `choices`, else the full computation. Requires
    // what full_trial_on_ids does. Throws std::bad_alloc, after which the
    // slot holds nothing.
    uint64_t run(uint64_t sequence, const TrialPlan &plan, bool bounded, TrialChoices *choices,
                 const KeyStream &origin);

    // Lets go of everything it holds.
    void release();

private:
    uint64_t sequence_ = 0;  // 0: bound to none
    std::optional<BoundedTrials> bounded_;
    std::optional<CostTable> table_;
    std::vector<float> cheapest_;
};

}  // namespace trellisk
