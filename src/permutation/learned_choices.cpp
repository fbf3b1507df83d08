// The process's keep of learned trial choices: the last few plans, by fingerprint.
#include "learned_choices.h"

#include <cstring>
#include <mutex>

#include "trial.h"

namespace trellisk {

// Reduces a plan to a 64-bit fingerprint, the lookup key for a process-wide array of eight
// entries. keep writes the array and recall reads it, both under one mutex, so threads may call
// them in any order. A recall that finds no match leaves the caller's counts as they were.
uint64_t plan_fingerprint(const TrialPlan &plan) {
    uint64_t hash = 0xcbf29ce484222325u;
    const auto mix = [&hash](uint64_t value) {
        hash ^= value;
        hash *= 0x100000001b3u;
    };
    // Hashed by bit pattern, so 0.0 and -0.0 give different fingerprints although they compare
    // equal.
    uint32_t result_bits;
    const float result = plan.test_result();
    std::memcpy(&result_bits, &result, sizeof result_bits);
    mix(plan.n());
    mix(plan.k());
    mix(plan.vocab_size());
    mix(result_bits);
    mix(plan.tokens().size());
    for (const int64_t token : plan.tokens()) mix(static_cast<uint64_t>(token));
    return hash;
}

namespace {

struct LearnedEntry {
    bool used = false;
    uint64_t fingerprint = 0;
    TrialChoices choices;
};

constexpr size_t kKept = 8;
std::mutex kept_mutex;
LearnedEntry recent[kKept];
size_t next_slot = 0;

}  // namespace

void LearnedChoices::recall(uint64_t fingerprint, TrialChoices *choices) {
    std::lock_guard<std::mutex> lock(kept_mutex);
    for (const LearnedEntry &entry : recent) {
        if (entry.used && entry.fingerprint == fingerprint) choices->assign(entry.choices);
    }
}

void LearnedChoices::keep(uint64_t fingerprint, const TrialChoices &choices) {
    std::lock_guard<std::mutex> lock(kept_mutex);
    LearnedEntry *slot = nullptr;
    for (LearnedEntry &entry : recent) {
        if (entry.used && entry.fingerprint == fingerprint) slot = &entry;
    }
    if (!slot) {  // in place of the plan kept longest ago
        slot = &recent[next_slot];
        // Moves only when a new fingerprint takes a slot: updating a kept plan does not renew its
        // age, and the ninth distinct plan overwrites slot 0.
        next_slot = (next_slot + 1) % kKept;
    }
    slot->used = true;
    slot->fingerprint = fingerprint;
    slot->choices.assign(choices);
}

}  // namespace trellisk
