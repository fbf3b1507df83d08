// The per-call runner: workspaces taken in turn by the pieces of a call, on either trial path.
#include "trial_runner.h"

#include <new>
#include <optional>

#include "approximation.h"
#include "bounded_trial.h"
#include "trial_mode.h"

namespace trellisk {

struct TrialRunner::Workspace {
    std::optional<BoundedTrials> bounded;
    std::optional<TrialWorkspace> full;
};

TrialRunner::TrialRunner(const TrialPlan &plan)
    : plan_(plan),
      bounded_(runs_bounded(plan)),
      fingerprint_(bounded_ ? plan_fingerprint(plan) : 0),
      choices_(bounded_ ? new TrialChoices : nullptr) {
    if (choices_) LearnedChoices::recall(fingerprint_, choices_.get());
}

TrialRunner::~TrialRunner() {
    if (choices_) LearnedChoices::keep(fingerprint_, *choices_);
}

size_t TrialRunner::workspaces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
}

uint64_t TrialRunner::run(uint64_t begin, uint64_t end) {
    KeyStream &stream = thread_stream();
    std::unique_ptr<Workspace> workspace;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            workspace = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!workspace) {
        // Made outside the lock: other pieces need not wait for its storage.
        workspace.reset(new Workspace);
        if (bounded_) {
            workspace->bounded.emplace(plan_, ChunkBudget{}, choices_.get());
        } else if (plan_.reads_key()) {
            workspace->full.emplace(plan_);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++made_;
    }
    uint64_t count = 0;
    if (bounded_) {
        const Approximation costs = approximation();
        for (uint64_t i = begin; i < end; ++i) count += workspace->bounded->run(stream, costs);
    } else {
        TrialWorkspace *full = workspace->full ? &*workspace->full : nullptr;
        for (uint64_t i = begin; i < end; ++i) count += run_trial(plan_, full, stream);
    }
    // Only after a piece that ended normally: one that threw may have left
    // its workspace inside a trial. Without room to keep it, it goes.
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        idle_.push_back(std::move(workspace));
    } catch (const std::bad_alloc &) {
    }
    return count;
}

}  // namespace trellisk
