// The trials of one call, piece by piece on any threads: workspaces taken in turn, choices shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "learned_choices.h"
#include "trial.h"

namespace trellisk {

// The trials of one call, run piece by piece on any threads. A piece takes a
// workspace that no other piece holds (made when none is free) and gives it
// back when it is done, so that a call makes no more workspaces than it runs
// pieces at once; and the bounded trials of all its pieces learn which of
// their steps pay in one TrialChoices, so that no piece learns it again.
// Calls of the same plan in a row (a sequential test's batches) start from
// what the calls before them learned: a runner takes the choices the process
// keeps for an equal plan (the same tokens, n, k, vocab_size and test_result)
// and leaves its own in their place, for the process's last 8 plans
// (LearnedChoices).
class TrialRunner {
public:
    explicit TrialRunner(const TrialPlan &plan);
    ~TrialRunner();
    TrialRunner(const TrialRunner &) = delete;
    TrialRunner &operator=(const TrialRunner &) = delete;

    // The outcomes of trials begin .. end - 1, summed, on the calling
    // thread's own stream. Throws std::bad_alloc and EntropyError.
    uint64_t run(uint64_t begin, uint64_t end);

    // Workspaces made so far.
    size_t workspaces() const;

    // What its bounded trials learn, or null when its trials are not bounded.
    const TrialChoices *choices() const { return choices_.get(); }

private:
    struct Workspace;

    const TrialPlan &plan_;
    const bool bounded_;
    const uint64_t fingerprint_;
    std::unique_ptr<TrialChoices> choices_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Workspace>> idle_;
    size_t made_ = 0;
};

}  // namespace trellisk
