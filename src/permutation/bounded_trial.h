// Trials decided by bounds: the full computation's outcome, mostly without the full computation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "approximation.h"
#include "bounds.h"
#include "learned_choices.h"
#include "platform/key_stream.h"
#include "scoring/cost_table.h"
#include "scoring/key_matrix.h"
#include "scoring/sweep.h"
#include "trial.h"
#include "trial_mode.h"

namespace trellisk {

// Where bounded trials spend their time and what decided them; filled in by
// run() when given, for the benchmark.
struct TrialProfile {
    enum Stage { kCheap, kGroups64, kGroups16, kGroups4, kBand, kExact, kRecomputed, kStages };
    uint64_t trials = 0;
    uint64_t decided[kStages] = {};
    double draws = 0.0, logarithms = 0.0, bounds = 0.0, alignments = 0.0;  // seconds
};

// One thread's bounded trials of one plan. Its storage, reused from trial to
// trial, is the costs of one chunk of windows, a few rows, the lists of one
// batch's open groups, and a few words per position and per distinct id;
// with few distinct ids, also each id's costs or entries (storage_bytes).
//
// Chunks. A trial goes through the windows in chunks of consecutive windows;
// each chunk's costs are made afresh in a table of its own positions, and the
// chunk is decided (some value in it at or below test_result, or none) before
// the next is looked at. The statistic is at or below test_result exactly
// when some chunk's values are, so the first chunk that is counted counts the
// trial and the rest are never drawn; the trial is uncounted when every chunk
// is. A chunk has at least as many windows as the window length where the
// table allows, so that no position is drawn more than about twice.
//
// Layouts. From kRowsBelow tokens a window up, costs lie by diagonal and the
// sweeps' group and band bounds decide (sweep.h); shorter windows cost so few
// cells that the bounds save nothing, and their costs lie by position for the
// alignment kernel, whose lanes are shifts rather than token rows.
//
// A trial draws only the entries it reads, as consecutive words of the
// stream: from a start P (the stream's position rounded up to a whole Philox
// block), entry (r, id) of the d-th distinct token id in order of first
// occurrence is word P + d * row_words + r, row_words being n rounded up to a
// multiple of 4. Each word is used for one entry of one trial only, so every
// entry is an independent uniform j * 2^-24, as in a fully drawn matrix; a
// position drawn again (a repeated id, or the overlap of two chunks) reads
// the same words and so the same entries.
class BoundedTrials {
public:
    // Windows shorter than this are aligned by the kernel, by rows.
    static constexpr uint64_t kRowsBelow = trellisk::kRowsBelow;

    // Requires plan.reads_key(). With `choices`, which must outlive it, it
    // learns in those shared with other trials of the plan; else in its own.
    // Throws std::bad_alloc.
    explicit BoundedTrials(const TrialPlan &plan, const ChunkBudget &budget = ChunkBudget{},
                           TrialChoices *choices = nullptr);

    // Takes up the trials of another plan (or the same one again) as if made
    // anew for it with the same budget, keeping the storage it holds where
    // that fits (its two large blocks, the chunk's costs and the kept entries,
    // while they take no more than twice what the plan needs; its other arrays
    // as they are), so that a thread can go from one sequence's trials to the
    // next without allocating. The
    // same requirements as the constructor. Throws std::bad_alloc, after
    // which the trials must be rebound before they run again.
    void rebind(const TrialPlan &plan, TrialChoices *choices = nullptr);

    // Whether trials of this plan can be bounded: the key is read, the
    // outcome is not known without it (t NaN or >= 0: run_trial), and k is
    // small enough for the margin.
    static bool apply(const TrialPlan &plan) {
        return plan.reads_key() && plan.test_result() < 0.0f && plan.k() <= kLongestBoundedWindow;
    }

    // The most that one trial of the plan holds at once, array by array as
    // it allocates them (bounded_trial_bytes). Saturates at 2^64 - 1.
    static uint64_t storage_bytes(const TrialPlan &plan, const ChunkBudget &budget = ChunkBudget{});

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

    // How a plan's trials go through its windows (chunk_geometry);
    // storage_bytes and the trials agree on it.
    using Geometry = ChunkGeometry;
    static Geometry geometry(const TrialPlan &plan, const ChunkBudget &budget = ChunkBudget{});
    const Geometry &geometry() const { return geometry_; }

private:
    using Group = ShiftGroup;
    enum class Costs { library, approximate };

    int run_chunk(const KeyStream &origin, size_t first, size_t windows, double margin,
                  TrialProfile *profile, int *deepest);
    void draw(const KeyStream &origin, bool again, Costs costs, TrialProfile *profile);
    static void convert(uint32_t *entries, size_t count, Costs costs);
    bool cheap_bound_decides(double t);
    void place_entries(size_t local, const uint32_t *words);
    void write_stripe(size_t first_local, size_t count);
    void make_costs(Costs costs);
    int decide_by_rows(double margin, TrialProfile *profile, int *deepest);
    int decide_batch(size_t first_window, size_t count, double margin, TrialProfile *profile,
                     int *deepest);
    bool bound_groups(double at_or_below, TrialProfile *profile);
    void open_groups(double above, bool &undecided);
    void sweep(const SweepShape &shape, SweepJob *jobs, size_t count);

    const TrialPlan *plan_ = nullptr;
    ChunkBudget budget_;
    Geometry geometry_;
    size_t length_;
    uint64_t n_, k_;
    size_t row_words_;
    size_t row_floats_;  // table floats per position: n by diagonal, n + pad columns by rows
    std::vector<size_t> distinct_of_;  // per position: its distinct id's index, or kOutside
    std::vector<size_t> first_of_;     // per distinct id: its first position
    bool repeats_ = false;             // some id occurs at more than one position
    struct Free {
        void operator()(float *p) const;
    };
    static void reserve_aligned(std::unique_ptr<float[], Free> &block, size_t &room, size_t floats);
    // The chunk's costs: by diagonal, DiagonalCosts of its positions
    // (n x width); by rows, a cost table of them.
    std::unique_ptr<float[], Free> table_;
    std::optional<CostTable> rows_;
    size_t first_chunk_, first_batch_;    // windows of the first chunk, of the first batch
    size_t at_once_;                      // sweeps run at a time (sweep_jobs_at_once)
    size_t chunk_first_ = 0, width_ = 0;  // the chunk's first position and its positions
    Costs costs_ = Costs::library;        // what the trial's chunks are made of
    bool costed_ = false;  // by diagonal: the draw has placed costs in the table, not entries
    std::vector<uint32_t> block_;  // by diagonal: 16 x n entries, lane-interleaved
    std::vector<uint32_t> words_;
    // Short rows: the words of new ids run_first_ .. run_first_ + run_ids_ - 1
    // of trial run_trial_ (draw_run_words), each taken by its id once.
    std::vector<uint32_t> run_;
    uint64_t run_trial_ = 0;
    size_t run_first_ = 0, run_ids_ = 0;
    std::vector<float> cheapest_;  // per chunk position, at most its cheapest pairing
    std::vector<float> scratch_;
    // Per distinct id, within the current trial: the cheapest cost of its
    // entries once drawn, by rows the row of the chunk that holds it, and
    // where kept its costs (by rows) or entries.
    uint64_t trial_ = 0, chunk_ = 0;
    std::vector<uint64_t> drawn_in_, seen_in_, kept_in_;  // the trial / chunk of each
    std::vector<float> id_cheapest_;
    std::vector<size_t> id_row_;
    std::unique_ptr<float[], Free> kept_;        // n per id
    size_t table_floats_ = 0, kept_floats_ = 0;  // the room of table_ and kept_
    std::vector<size_t> converted_;              // by rows: chunk rows whose costs are to be made
    size_t ids_ = 0;                             // distinct ids the trial has drawn: 0 .. ids_ - 1
    double lowest_;                              // below what the cheap bound stands, or -inf
    std::vector<Group> open_, next_;             // a heap of the open groups; new groups
    std::vector<SweepJob> jobs_;
    std::vector<size_t> waiting_;
    std::unique_ptr<TrialChoices> own_choices_;
    TrialChoices *choices_ = nullptr;
};

}  // namespace trellisk
