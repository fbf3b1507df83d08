// Bounded trials: the search of each chunk by approximate costs, group and band bounds.
#include "bounded_trial.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "scoring/aligned.h"
#include "scoring/pairing.h"
#include "scoring/statistic.h"
#include "stopwatch.h"

namespace trellisk {

namespace {

void record(TrialProfile *profile, TrialProfile::Stage stage) {
    if (profile) ++profile->decided[stage];
}

// Bands of the upper bound (the group sizes of the lower bounds are
// kGroupSizes, bounds.h).
constexpr long kBand = 16;
// A group's first value where its sweep gives none: no value of a trial is
// +inf (gap cost 0 makes every value at most 0).
constexpr float kNoValue = kInfinity;
// Windows from which sweeps report their prefix bounds (ShiftGroup::taps).
constexpr size_t kTappedFrom = 16;

// The bound that a bounded group's sweep gives its shifts first ..
// first + o - 1, 1 <= o <= size: its tap at the least offset of at least o,
// else its bound. The shifts lie within the first o + k - 1 columns of its
// table, whose value over those columns is that tap (bound_groups).
float prefix_bound(const ShiftGroup &g, uint64_t o) {
    if (g.tapped)
        for (int i = 0; i < kTaps && kTapOffsets[i] < g.size; ++i)
            if (kTapOffsets[i] >= o) return g.taps[i];
    return g.bound;
}

// The value of a bounded group's first shift, where its sweep gives it.
float first_value(const ShiftGroup &g) {
    return g.size == 1 ? g.bound : g.tapped ? g.taps[0] : kNoValue;
}

TrialShape shape_of(const TrialPlan &plan) {
    return {plan.tokens().size(), plan.n(), plan.k(), plan.distinct()};
}

}  // namespace

void BoundedTrials::Free::operator()(float *p) const { free_aligned(p); }

BoundedTrials::Geometry BoundedTrials::geometry(const TrialPlan &plan, const ChunkBudget &budget) {
    return chunk_geometry(shape_of(plan), budget);
}

uint64_t BoundedTrials::storage_bytes(const TrialPlan &plan, const ChunkBudget &budget) {
    return bounded_trial_bytes(shape_of(plan), budget);
}

BoundedTrials::BoundedTrials(const TrialPlan &plan, const ChunkBudget &budget,
                             TrialChoices *choices)
    : budget_(budget) {
    rebind(plan, choices);
}

void BoundedTrials::rebind(const TrialPlan &plan, TrialChoices *choices) {
    plan_ = &plan;
    geometry_ = geometry(plan, budget_);
    length_ = plan.tokens().size();
    n_ = plan.n();
    k_ = plan.k();
    lowest_ = -std::numeric_limits<double>::infinity();
    own_choices_.reset(choices ? nullptr : new TrialChoices);
    choices_ = choices ? choices : own_choices_.get();
    trial_ = chunk_ = 0;
    ids_ = 0;
    costs_ = Costs::library;
    const size_t positions = geometry_.chunk_windows + static_cast<size_t>(k_) - 1;
    constexpr size_t kMax = std::numeric_limits<size_t>::max() / sizeof(float) / 2;
    if (n_ > kMax / 16 - CostTable::kWrapPad || n_ > kMax / positions ||
        (geometry_.kept && n_ > kMax / std::max<size_t>(geometry_.distinct, 1)))
        throw std::bad_alloc();
    row_words_ = static_cast<size_t>((n_ + 3) / 4 * 4);
    row_floats_ = static_cast<size_t>(n_) + (geometry_.by_rows ? CostTable::kWrapPad : 0);
    if (positions > kMax / row_floats_) throw std::bad_alloc();
    distinct_of_.assign(length_, TrialPlan::kOutside);
    repeats_ = false;
    first_of_.clear();
    first_of_.reserve(geometry_.distinct);
    for (size_t pos = 0; pos < length_; ++pos) {
        const size_t source = plan.source(pos);
        if (source == TrialPlan::kOutside) continue;
        if (source == pos) {
            distinct_of_[pos] = first_of_.size();
            first_of_.push_back(pos);
        } else {
            distinct_of_[pos] = distinct_of_[source];
            repeats_ = true;
        }
    }
    const size_t distinct = first_of_.size();
    drawn_in_.assign(distinct, 0);
    id_cheapest_.assign(distinct, 0.0f);
    if (geometry_.by_rows) {
        if (!rows_ || rows_->length() != positions || rows_->n() != n_) {
            rows_.reset();
            rows_.emplace(positions, n_);
        }
        seen_in_.assign(distinct, 0);
        id_row_.assign(distinct, 0);
        converted_.clear();
        converted_.reserve(positions);
        reserve_aligned(table_, table_floats_, 0);
    } else {
        rows_.reset();
        reserve_aligned(table_, table_floats_, static_cast<size_t>(n_) * positions);
        block_.assign(16 * static_cast<size_t>(n_), 0);
        const uint64_t widest = std::min<uint64_t>(kGroupSizes[0], n_);
        const SweepShape shape{k_, static_cast<size_t>(widest + k_ - 1), -1};
        scratch_.assign(sweep_scratch_floats(shape), 0.0f);
        const size_t groups = geometry_.batch_windows * static_cast<size_t>((n_ + 3) / 4);
        open_.clear();
        next_.clear();
        waiting_.clear();
        jobs_.clear();
        open_.reserve(groups);
        next_.reserve(std::max<size_t>(groups, kMostNewGroups));
        waiting_.reserve(std::max<size_t>(groups, kMostNewGroups));
        jobs_.reserve(std::max<size_t>(groups, kMostNewGroups));
    }
    kept_in_.assign(geometry_.kept ? distinct : 0, 0);
    reserve_aligned(kept_, kept_floats_, geometry_.kept ? distinct * static_cast<size_t>(n_) : 0);
    words_.assign(row_words_, 0);
    run_.assign(draw_run_words(n_), 0);
    run_trial_ = 0;
    cheapest_.assign(positions, 0.0f);
    // Six sweeps side by side pay for long windows, whose steps mostly wait
    // on each other; the short sweeps of windows below kTappedFrom tokens
    // measured faster four at a time (L = 200, n = 64, k = 8: about 10%).
    at_once_ = k_ >= kTappedFrom ? sweep_jobs_at_once(active_isa()) : kSweepJobsPortable;
    // The first chunk: as many windows as a window has tokens, at least 16;
    // the first batch: enough windows for four groups of the coarsest size,
    // which the sweeps run side by side.
    first_chunk_ = std::min(geometry_.chunk_windows, std::max<size_t>(16, static_cast<size_t>(k_)));
    const uint64_t coarse = (n_ + kGroupSizes[0] - 1) / kGroupSizes[0];
    first_batch_ = static_cast<size_t>(
        std::clamp<uint64_t>((4 + coarse - 1) / coarse, 1, geometry_.batch_windows));
}

// Storage of `floats` floats in `block`, whose room is `room`: kept while it
// holds them without taking more than twice as much, else made afresh (and
// let go for none).
void BoundedTrials::reserve_aligned(std::unique_ptr<float[], Free> &block, size_t &room,
                                    size_t floats) {
    if (block && room >= floats && room / 2 <= floats && floats != 0) return;
    block.reset();
    room = 0;
    if (floats == 0) return;
    block.reset(allocate_aligned(floats));
    if (!block) throw std::bad_alloc();
    room = floats;
}

void BoundedTrials::sweep(const SweepShape &shape, SweepJob *jobs, size_t count) {
    active_sweep()(DiagonalCosts{table_.get(), width_, n_}, shape, jobs, count, scratch_.data());
}

// Sets the bound of every group in next_ whose bound is not yet set, with
// each group's prefix bounds and the value of its first shift (ShiftGroup),
// in as few sweep calls as the sizes allow. True as soon as such a value is
// at or below `at_or_below`: the trial then counts.
//
// Why a group's sweep bounds its shifts: the sweep over the window and the
// size + k - 1 rows from the group's first has zero borders and gap cost 0,
// so every alignment of a shift g in the group (rows g .. g + k - 1) is one
// of its paths too, skipping the rows before g and after g + k - 1 for free.
// Every cell is the minimum over its paths of their sums rounded step by step
// (rounding is monotone, so min and rounded addition commute), and a path has
// the same rounded sum in both tables. So the sweep is at most every shift's
// value, bit for bit, whatever the costs. A group of one shift is swept over
// exactly its k rows: its bound is the shift's value itself, and so is the
// sweep's T[k][k] for the first shift of any group. A sweep over more
// columns than a group has gives the group's own table in its first ones
// (no cell reads a column to its right), so groups of several sizes share a
// call, each reading its bound at its own last column.
bool BoundedTrials::bound_groups(double at_or_below, TrialProfile *profile) {
    const size_t k = static_cast<size_t>(k_);
    // Sweeps of windows shorter than kTappedFrom report no taps: they cost
    // less than what taking them would save.
    const bool tapping = k >= kTappedFrom;
    const auto standard = [](uint64_t size) {
        return std::find(kTapOffsets, kTapOffsets + kTaps, size) != kTapOffsets + kTaps;
    };
    for (;;) {
        // One call for the groups of one size, or with taps for every group
        // whose size is an offset of kTapOffsets, all over the columns of the
        // largest: each group's own table is the call's over its first
        // columns, so its bound and taps are taps of the call.
        uint64_t part = 0;
        bool merged = false;
        jobs_.clear();
        waiting_.clear();
        for (size_t i = 0; i < next_.size(); ++i) {
            const Group &g = next_[i];
            if (g.bounded) continue;
            if (part == 0) {
                part = g.size;
                merged = tapping && standard(part);
            } else if (merged ? !standard(g.size) : g.size != part) {
                continue;
            }
            part = std::max(part, g.size);
            waiting_.push_back(i);
        }
        if (waiting_.empty()) return false;
        const size_t columns = static_cast<size_t>(part) + k - 1;
        // The last row at each offset of kTapOffsets up to the largest size:
        // each group's first shift's own table, its finer levels' children's
        // prefixes (ShiftGroup), and where merged its bound.
        size_t taps[kTaps];
        size_t tap_count = 0;
        if (tapping)
            for (; tap_count < kTaps && kTapOffsets[tap_count] <= part; ++tap_count)
                taps[tap_count] = static_cast<size_t>(kTapOffsets[tap_count]) + k - 1;
        for (size_t m = 0; m < waiting_.size(); ++m) {
            Group &g = next_[waiting_[m]];
            jobs_.push_back({g.window, g.first, 0.0f, tap_count > 0 ? g.taps : nullptr});
        }
        {
            // Sweeps of single shifts alone are alignments.
            Stopwatch watch(part == 1 ? profile : nullptr, &TrialProfile::alignments);
            sweep({k, columns, -1, 0.0f, taps, tap_count}, jobs_.data(), jobs_.size());
        }
        bool counted = false;
        for (size_t m = 0; m < jobs_.size(); ++m) {
            Group &g = next_[waiting_[m]];
            g.bound = jobs_[m].value;
            if (g.size < part)
                g.bound = g.taps[std::find(kTapOffsets, kTapOffsets + kTaps, g.size) - kTapOffsets];
            g.bounded = true;
            g.tapped = tap_count > 0;
            counted = counted || static_cast<double>(first_value(g)) <= at_or_below;
        }
        if (counted) return true;
    }
}

// Moves the groups of next_ whose bound is not above `above` onto the heap
// of open groups, the lowest bound on top; a single shift there is its own
// value, within the margin, which sets `undecided` instead.
void BoundedTrials::open_groups(double above, bool &undecided) {
    const auto higher = [](const Group &a, const Group &b) { return a.bound > b.bound; };
    for (const Group &g : next_)
        if (!(static_cast<double>(g.bound) > above)) {
            if (g.size == 1) {
                undecided = true;
                continue;
            }
            open_.push_back(g);
            std::push_heap(open_.begin(), open_.end(), higher);
        }
    next_.clear();
}

namespace {

void deepen(int *deepest, TrialProfile::Stage stage) { *deepest = std::max<int>(*deepest, stage); }

// Windows of the next chunk or batch, once `done` windows of the trial are
// decided: as many again, from `least` up to `most`. A trial counted in its
// first windows then stops after little work, and one that goes through all
// windows takes few more steps than with steps of `most` alone.
size_t growing(size_t done, size_t least, size_t most) {
    return std::min(std::max(done, least), most);
}

}  // namespace

// Step 3, by diagonal: whether some value of the windows first ..
// first + count - 1 of the chunk is at or below test_result (1), none is
// (0), or some lies within `margin` of it (-1). A sweep value v above
// t + margin proves the full computation's values above t, and v at or below
// t - margin proves one at or below t (approximation_margin); with library costs the
// margin is 0 and every value decides.
//
// Every window's shifts start in groups of the coarsest size (64, or 16 while
// 64 does not pay), bounded at_once_ at a time in order of window and shift
// whenever no bounded group is open. Then the open group of lowest bound, the
// likeliest to hold a counted shift, is taken next, again and again: a group of
// more than 4 shifts is split into groups of the next size, a group of 4 or
// fewer into its shifts, whose sweeps over k columns are their alignments. The
// first child is bounded by its parent's sweep at no cost, the others by the
// parent's prefix bounds (ShiftGroup::taps), and swept only where those leave
// them open. Groups are taken several at a time (the lowest bounds), and where
// none is left open the next new groups join, so that at_once_ sweeps (rebind)
// run side by side, which cost little more than one; a trial
// that goes through every group sweeps those new groups anyway. Every sweep
// also gives its first shift's value, which counts the trial when it is at or
// below t - margin. Groups whose bound is above t + margin are done with. So a
// trial that is counted is mostly counted after few sweeps and alignments,
// while one that is not takes every group that its bounds leave open, as
// refining level by level would. Banded alignments, which only count, come
// before a group's exact ones, and before its split already where they cost
// fewer cells than the split (long windows): a band of 2 kBand + 1 diagonals
// takes about that many cells a row, a group's sweep its columns.
int BoundedTrials::decide_batch(size_t first_window, size_t count, double margin,
                                TrialProfile *profile, int *deepest) {
    const double t = plan_->test_result();
    const double above = t + margin, at_or_below = t - margin;
    Stopwatch bounds(profile, &TrialProfile::bounds, &TrialProfile::alignments);
    // Any set of sizes gives valid bounds, so the coarsest is passed over
    // while fewer than 3 in 10 of its groups pay for themselves (still_pays,
    // counted from its batches). A group pays unless it has to be split:
    // closed by its bound, or never taken because the batch was decided first.
    const bool coarse =
        TrialChoices::still_pays(choices_->coarse_batches, choices_->coarse_paid,
                                 choices_->coarse_groups, 3, choices_->coarse_skipped);
    const int start = coarse ? 0 : 1;
    const uint64_t size = kGroupSizes[start];
    open_.clear();
    next_.clear();
    // The order in which groups are bounded and taken changes only the work,
    // never the outcome: the batch ends counted, or once every group was
    // either bounded above t + margin or taken.
    size_t window = first_window;
    uint64_t shift = 0;
    const size_t end = first_window + count;
    // Counts the coarsest groups as paid when bounded; a split takes its own
    // back. One atomic addition a call: the counts are shared.
    const auto note_bounded = [&] {
        uint64_t coarsest = 0;
        for (const Group &g : next_) coarsest += g.level == 0 ? 1 : 0;
        if (coarsest == 0) return;
        choices_->coarse_groups += coarsest;
        choices_->coarse_paid += coarsest;
    };
    const auto group = [&](size_t w, uint64_t first, uint64_t size_of, int level) {
        Group g{};
        g.window = w;
        g.first = first;
        g.size = size_of;
        g.level = level;
        return g;
    };
    bool undecided = false;  // some value lies within the margin
    // The next group of the coarsest size onto next_, in order of window and shift.
    const auto add_group = [&] {
        next_.push_back(group(window, shift, std::min(size, n_ - shift), start));
        shift += size;
        if (shift >= n_) {
            shift = 0;
            ++window;
        }
    };
    const auto bound_more = [&] {
        for (size_t m = 0; m < at_once_ && window < end; ++m) add_group();
        const bool counted = bound_groups(at_or_below, profile);
        note_bounded();
        open_groups(above, undecided);
        return counted;
    };
    if (coarse) ++choices_->coarse_batches;
    deepen(deepest, static_cast<TrialProfile::Stage>(TrialProfile::kGroups64 + start));
    const auto higher = [](const Group &a, const Group &b) { return a.bound > b.bound; };
    const SweepShape banded{static_cast<size_t>(k_), static_cast<size_t>(k_), kBand};
    const bool bands = 2 * kBand + 1 < static_cast<long>(k_);
    // Step 4: a band around the diagonal keeps only some of a shift's paths,
    // each with the sum it has in the whole table, so a banded value is never
    // below the shift's own: at or below t - margin it counts the trial.
    const auto band_counts = [&](const Group &g) {
        deepen(deepest, TrialProfile::kBand);
        for (uint64_t i = g.first; i < g.first + g.size; i += 4) {
            jobs_.clear();
            for (uint64_t s = i; s < std::min(i + 4, g.first + g.size); ++s)
                if (!(static_cast<double>(prefix_bound(g, s - g.first + 1)) > above))
                    jobs_.push_back({g.window, s, 0.0f});
            sweep(banded, jobs_.data(), jobs_.size());
            for (const SweepJob &job : jobs_)
                if (static_cast<double>(job.value) <= at_or_below) return true;
        }
        return false;
    };
    // Splits g into groups of the next level's size, or a group of at most
    // 4 shifts into its shifts, onto next_: those that its sweep leaves
    // open, the first bounded by it already, the others counted in
    // `waiting` for their sweeps. True when its band counts the trial first.
    const auto split = [&](Group g, size_t &waiting) {
        const bool into_shifts = g.size <= kGroupSizes[kGroupLevels - 1];
        // The next level whose groups are smaller than this one.
        int level = g.level + 1;
        while (level < kGroupLevels && kGroupSizes[level] >= g.size) ++level;
        const uint64_t part = into_shifts ? 1 : kGroupSizes[level];
        const uint64_t children = (g.size + part - 1) / part;
        if (into_shifts) {
            // Step 4 before step 5: the band of its shifts first.
            if (bands && !g.banded && band_counts(g)) return true;
            deepen(deepest, TrialProfile::kExact);
        } else {
            // The band before the split, where it costs fewer cells, and
            // while it counts at least 3 times in 10 (still_pays): where it
            // does not count, the split still follows.
            if (bands && !g.banded && g.size * (2 * kBand + 1) <= children * (part + k_ - 1) &&
                TrialChoices::still_pays(choices_->early_bands, choices_->early_counted,
                                         choices_->early_bands, 3, choices_->early_skipped)) {
                ++choices_->early_bands;
                if (band_counts(g)) {
                    ++choices_->early_counted;
                    return true;
                }
                g.banded = true;
            }
            if (g.level == 0) --choices_->coarse_paid;
            deepen(deepest, static_cast<TrialProfile::Stage>(TrialProfile::kGroups64 + level));
        }
        for (uint64_t i = g.first; i < g.first + g.size; i += part) {
            const uint64_t size_of = std::min(part, g.first + g.size - i);
            Group child = group(g.window, i, size_of, level);
            child.banded = g.banded;
            if (i == g.first && g.tapped) {
                // Its parent's table over its first size_of + k - 1
                // columns is its own: bound and taps as its sweep's.
                child.bounded = child.tapped = true;
                child.bound = prefix_bound(g, size_of);
                std::copy(g.taps, g.taps + kTaps, child.taps);
            } else if (static_cast<double>(prefix_bound(g, i + size_of - g.first)) > above) {
                // Its shifts lie within the parent's first columns, whose
                // bound is above t + margin: done with, unswept.
                continue;
            } else {
                ++waiting;
            }
            next_.push_back(child);
        }
        return false;
    };
    // Groups are taken lowest bound first, several at a time: until at
    // least at_once_ of their children wait for sweeps, which then run side
    // by side, or at_once_ groups are taken. Step 5: a group of at
    // most 4 shifts is split into its shifts, whose sweeps of k columns are
    // their own alignments. A value at or below t - margin counts the trial
    // (a cell at or below it already would: with gap cost 0 no cell is above
    // the one to its lower right); one above t + margin is done with;
    // anything between is left to the library costs (open_groups).
    for (;;) {
        while (open_.empty() && window < end)
            if (bound_more()) return 1;
        if (open_.empty()) break;
        size_t waiting = 0;
        for (size_t taken = 0; taken < at_once_ && waiting < at_once_ && !open_.empty(); ++taken) {
            std::pop_heap(open_.begin(), open_.end(), higher);
            const Group g = open_.back();
            open_.pop_back();
            if (split(g, waiting)) return 1;
        }
        // With no open group left, the next new groups join the sweeps.
        if (open_.empty())
            for (; waiting < at_once_ && window < end; ++waiting) add_group();
        const bool counted = bound_groups(at_or_below, profile);
        note_bounded();
        if (counted) return 1;
        open_groups(above, undecided);
    }
    return undecided ? -1 : 0;
}

// Step 3, by rows: the kernel's values are the shifts' own alignments, each
// computed as the statistic computes it. The first value at or below
// t + margin decides: at or below t - margin it counts the chunk, else it
// lies within the margin; with none, every value is above t + margin.
int BoundedTrials::decide_by_rows(double margin, TrialProfile *profile, int *deepest) {
    Stopwatch watch(profile, &TrialProfile::alignments);
    deepen(deepest, TrialProfile::kExact);
    const double t = plan_->test_result();
    const float first =
        first_at_or_below(*rows_, 0, width_, k_, 0.0f, float_at_or_below(t + margin));
    if (std::isnan(first)) return 0;
    return static_cast<double>(first) <= t - margin ? 1 : -1;
}

// One chunk: the windows first .. first + windows - 1, whose positions are
// first .. first + windows + k - 2. Returns 1 when one of their values is at
// or below test_result, else 0.
int BoundedTrials::run_chunk(const KeyStream &origin, size_t first, size_t windows, double margin,
                             TrialProfile *profile, int *deepest) {
    const double t = plan_->test_result();
    chunk_first_ = first;
    width_ = windows + static_cast<size_t>(k_) - 1;
    lowest_ = -std::numeric_limits<double>::infinity();
    {
        Stopwatch watch(profile, &TrialProfile::draws, &TrialProfile::logarithms);
        draw(origin, false, costs_, profile);
    }
    if (t < lowest_) {
        deepen(deepest, TrialProfile::kCheap);
        return 0;
    }
    {
        Stopwatch watch(profile, &TrialProfile::logarithms);
        make_costs(costs_);
    }
    // Step 6: within the margin. The same entries again, library costs, and
    // the bounds with no margin, where every value decides; by diagonal the
    // chunk's later batches go on from those costs.
    auto again = [&] {
        deepen(deepest, TrialProfile::kRecomputed);
        {
            Stopwatch watch(profile, &TrialProfile::draws, &TrialProfile::logarithms);
            draw(origin, true, Costs::library, profile);
        }
        Stopwatch watch(profile, &TrialProfile::logarithms);
        make_costs(Costs::library);
    };
    if (geometry_.by_rows) {
        const int outcome = decide_by_rows(margin, profile, deepest);
        if (outcome >= 0) return outcome;
        again();
        return decide_by_rows(0.0, nullptr, deepest);
    }
    for (size_t batch = 0, count; batch < windows; batch += count) {
        count = std::min(growing(first + batch, first_batch_, geometry_.batch_windows),
                         windows - batch);
        int outcome = decide_batch(batch, count, margin, profile, deepest);
        if (outcome < 0) {
            again();
            margin = 0.0;
            outcome = decide_batch(batch, count, 0.0, nullptr, deepest);
        }
        if (outcome == 1) return 1;
    }
    return 0;
}

uint64_t BoundedTrials::run(KeyStream &stream, const Approximation &approximation,
                            TrialProfile *profile) {
    if (profile) ++profile->trials;
    ++trial_;
    ids_ = 0;
    const KeyStream origin(stream.key(), (stream.position() + 3) / 4 * 4);
    // Step 2: the margin (approximation_margin): every sweep and kernel value
    // is a path sum or a minimum of them, and one within it of t is left to
    // the library costs.
    double margin = 0.0;
    costs_ = Costs::library;
    if (approximation.proven) {
        costs_ = Costs::approximate;
        margin = approximation_margin(k_, approximation.delta, plan_->test_result());
    }
    // The chunks in order: the first counted one counts the trial.
    int deepest = TrialProfile::kCheap;
    uint64_t outcome = 0;
    for (size_t first = 0, windows; first < geometry_.windows && outcome == 0; first += windows) {
        windows = std::min(growing(first, first_chunk_, geometry_.chunk_windows),
                           geometry_.windows - first);
        outcome =
            static_cast<uint64_t>(run_chunk(origin, first, windows, margin, profile, &deepest));
    }
    stream.advance(origin.position() + static_cast<uint128>(ids_) * row_words_ - stream.position());
    record(profile, static_cast<TrialProfile::Stage>(deepest));
    return outcome;
}

}  // namespace trellisk
