// Trials decided by bounds: the full computation's outcome, mostly without the full computation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/key_stream.h"
#include "scoring/key_matrix.h"
#include "scoring/sweep.h"
#include "trial.h"

namespace trellisk {

class WorkerPool;

// How trials are computed. `full` is the reference: every entry drawn where
// a row-major key matrix has it, library logf costs, every alignment the early
// exit leaves (run_trial). `bounded` decides each trial by bounds first and
// gives the same outcome on the entries it draws (BoundedTrials).
enum class TrialMode { bounded, full };

// "full" (in any case) selects the full computation; anything else, or
// unset (null), the bounded one.
TrialMode trial_mode_for_setting(const char *setting);

// The mode of every call: trial_mode_for_setting of TRELLISK_TRIALS, read once.
TrialMode active_trial_mode();

// Whether this process may use the approximate costs, and how far they are
// from library_cost at most (approx_log.h). Proven by measuring every one of
// the 2^24 entries, never assumed.
struct Approximation {
    bool proven = false;
    double delta = 0.0;
};
Approximation approximation();

// Proves the approximation on the pool, once per process, as soon as the
// calls' trials would have taken enough library logarithms for the 2^24 of
// the check to pay off; until then (or when the check fails) trials use
// library costs.
void prepare_bounded_trials(WorkerPool &pool, const TrialPlan &plan, uint64_t n_runs);

// Where bounded trials spend their time and what decided them; filled in by
// run() when given, for the benchmark.
struct TrialProfile {
    enum Stage { kCheap, kGroups64, kGroups16, kGroups4, kBand, kExact, kRecomputed, kStages };
    uint64_t trials = 0;
    uint64_t decided[kStages] = {};
    double draws = 0.0, logarithms = 0.0, bounds = 0.0, alignments = 0.0;  // seconds
};

// One thread's bounded trials of one plan. Its storage, reused from trial to
// trial, is the trial's costs (n x length entries, no more than the cost table
// of a TrialWorkspace), a few rows, and the lists of the groups and shifts
// still open, which with many windows can hold far more (storage_bytes).
//
// A trial draws only the entries it reads, as consecutive words of the
// stream: from a start P (the stream's position rounded up to a whole Philox
// block), entry (r, id) of the d-th distinct token id in order of first
// occurrence is word P + d * row_words + r, row_words being n rounded up to a
// multiple of 4. Each word is used for one entry of one trial only, so every
// entry is an independent uniform j * 2^-24, as in a fully drawn matrix.
class BoundedTrials {
public:
    // Requires plan.reads_key(). Throws std::bad_alloc.
    explicit BoundedTrials(const TrialPlan &plan);

    // Whether trials of this plan can be bounded: the key is read, the
    // outcome is not known without it, and k is small enough for the margin.
    static bool apply(const TrialPlan &plan);

    // The most that one trial of the plan holds at once: its costs and rows,
    // and the lists of open groups and shifts at their largest, one entry per
    // window and group of 4 shifts, and per window and shift (vectors taken
    // as twice their size). With many windows these outgrow the costs.
    // Saturates at 2^64 - 1.
    static uint64_t storage_bytes(const TrialPlan &plan);

    // The trial's outcome, 1 exactly when the full computation on the same
    // entries (library costs, every alignment) gives a statistic at or below
    // test_result. With `approximation` proven the bounds run on approximate
    // costs, else on library costs. Moves the stream past the words drawn.
    uint64_t run(KeyStream &stream, const Approximation &approximation,
                 TrialProfile *profile = nullptr);

    // The entries run() would draw from the stream's current position, as an
    // n x vocab_size key matrix (other entries 0): what the tests give the
    // full computation.
    KeyMatrix entries(const KeyStream &stream) const;

private:
    struct Group {
        size_t window;
        uint64_t first, size;
        float bound;
        bool bounded;  // bound is set
    };

    void draw(const KeyStream &origin, bool bound_as_drawn, size_t *drawn);
    void write_stripe(size_t first_position, size_t count);
    int decide(double margin, TrialProfile *profile);
    bool refine(uint64_t size, double above);
    void sweep(const SweepShape &shape, SweepJob *jobs, size_t count);

    const TrialPlan &plan_;
    size_t length_;
    uint64_t n_, k_;
    size_t row_words_;
    size_t stripe_;                    // positions written to the table at once
    std::vector<size_t> distinct_of_;  // per position: its distinct id's index, or kOutside
    std::vector<std::vector<size_t>> positions_;  // per distinct id
    std::vector<size_t> outside_;                 // positions beyond every key row
    struct Free {
        void operator()(float *p) const;
    };
    std::unique_ptr<float[], Free> table_;  // DiagonalCosts of the trial, n x length
    std::vector<uint32_t> block_;           // stripe x n entries, lane-interleaved
    std::vector<uint32_t> words_;
    std::vector<float> cheapest_;  // per position, at most its cheapest pairing
    std::vector<float> scratch_;
    std::vector<Group> open_, next_;
    std::vector<SweepJob> jobs_;
    std::vector<size_t> waiting_;
    double lowest_;  // below what the cheap bound stands, or -inf
    // How well the coarsest group bounds have served this plan's trials.
    uint64_t coarse_trials_ = 0, coarse_groups_ = 0, coarse_closed_ = 0, coarse_skipped_ = 0;
};

}  // namespace trellisk
