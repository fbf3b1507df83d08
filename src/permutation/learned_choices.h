// What bounded trials learn about which of their steps pay, and the process's keep of it per plan.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace trellisk {

class TrialPlan;

// How well the optional steps of a plan's bounded trials have served them:
// the coarsest group bounds, the cheap bound and the bands before a split.
// Each step is left out while it pays too seldom. What is learned changes the
// work only, never an outcome, so the trials of one call on any threads may
// share one (relaxed atomic counts) and skip learning it again.
struct TrialChoices {
    std::atomic<uint64_t> coarse_batches{0}, coarse_groups{0}, coarse_paid{0}, coarse_skipped{0};
    std::atomic<uint64_t> cheap_chunks{0}, cheap_decided{0}, cheap_skipped{0};
    std::atomic<uint64_t> early_bands{0}, early_counted{0}, early_skipped{0};

    // Takes over other's counts, each on its own (relaxed).
    void assign(const TrialChoices &other) {
        for (const auto count : kCounts) {
            (this->*count)
                .store((other.*count).load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
    }

    // Whether an optional step is taken this time: on its first 8 tries;
    // then while at least `tenths` / 10 of its `chances` have paid; else on
    // every 32nd chance that would be skipped (counted in `skipped`), which
    // keeps the counts current.
    static bool still_pays(uint64_t tries, uint64_t paid, uint64_t chances, uint64_t tenths,
                           std::atomic<uint64_t> &skipped) {
        return tries < 8 || 10 * paid >= tenths * chances || ++skipped % 32 == 0;
    }

private:
    static constexpr std::atomic<uint64_t> TrialChoices::*kCounts[] = {
        &TrialChoices::coarse_batches, &TrialChoices::coarse_groups, &TrialChoices::coarse_paid,
        &TrialChoices::coarse_skipped, &TrialChoices::cheap_chunks,  &TrialChoices::cheap_decided,
        &TrialChoices::cheap_skipped,  &TrialChoices::early_bands,   &TrialChoices::early_counted,
        &TrialChoices::early_skipped};
};

// FNV-1a over the plan's values (n, k, vocab_size, test_result, the tokens),
// 8 bytes at a time.
uint64_t plan_fingerprint(const TrialPlan &plan);

// The choices learned for the process's last 8 plans, told apart by their
// fingerprints. Two plans that collide only share what they learn, which
// changes the work of their trials, never an outcome.
class LearnedChoices {
public:
    // Copies what was kept for the fingerprint into `choices`, if anything.
    static void recall(uint64_t fingerprint, TrialChoices *choices);

    // Keeps a copy of `choices` for the fingerprint, in place of what was
    // kept for it before, or else of the plan kept longest ago.
    static void keep(uint64_t fingerprint, const TrialChoices &choices);
};

}  // namespace trellisk
