// Bounded trials: consecutive draws, the cheap bound, approximate costs, group and band bounds.
#include "bounded_trial.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/pool.h"
#include "scoring/aligned.h"
#include "scoring/approx_log.h"
#include "scoring/pairing.h"
#include "scoring/statistic.h"

namespace trellisk {

TrialMode trial_mode_for_setting(const char *setting) {
    return setting != nullptr && strcasecmp(setting, "full") == 0 ? TrialMode::full
                                                                  : TrialMode::bounded;
}

TrialMode active_trial_mode() {
    static const TrialMode mode = trial_mode_for_setting(std::getenv("TRELLISK_TRIALS"));
    return mode;
}

namespace {

// The proof's state: 0 not tried, 1 being measured, 2 proven, 3 failed.
std::atomic<int> proof_state{0};
double proven_delta = 0.0;  // written before proof_state becomes 2
// Whether the cheap bound may be taken: the library's logf is assumed
// monotone to within the widening (cheapest_library_cost) until the proof
// has measured it, and the bound is left out from then on if it is not.
std::atomic<bool> cheap_bound_holds{true};
// Library logarithms the calls so far would have spared with a proof.
std::atomic<double> logarithms_spent{0.0};

// Shares of the 2^24 entries that the pool measures.
constexpr uint64_t kProofPieces = 256;

}  // namespace

Approximation approximation() {
    if (proof_state.load(std::memory_order_acquire) != 2) return {};
    return {true, proven_delta};
}

void prepare_bounded_trials(WorkerPool &pool, const TrialPlan &plan, uint64_t n_runs) {
    if (active_trial_mode() != TrialMode::bounded || !BoundedTrials::apply(plan)) return;
    if (proof_state.load(std::memory_order_acquire) != 0) return;
    // The library logarithms that approximate costs would spare this call,
    // were no trial decided before its costs: one per distinct id and row,
    // added to those of earlier calls. The check takes 2^24 of them (and as
    // many approximations); once the calls have spent that much, it pays.
    size_t distinct = 0;
    for (size_t pos = 0; pos < plan.tokens().size(); ++pos)
        distinct += plan.source(pos) == pos ? 1 : 0;
    prepare_bounded_trials(pool, static_cast<double>(n_runs) * static_cast<double>(plan.n()) *
                                     static_cast<double>(distinct));
}

void prepare_bounded_trials(WorkerPool &pool, double logarithms) {
    if (active_trial_mode() != TrialMode::bounded) return;
    if (proof_state.load(std::memory_order_acquire) != 0) return;
    const double spent = logarithms_spent.load(std::memory_order_relaxed) + logarithms;
    logarithms_spent.store(spent, std::memory_order_relaxed);
    if (spent < static_cast<double>(kEntries)) return;
    int expected = 0;
    if (!proof_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;

    LogError errors[kProofPieces];
    constexpr uint32_t kShare = kEntries / kProofPieces;
    pool.sum(kProofPieces, [&](uint64_t begin, uint64_t end) {
        for (uint64_t piece = begin; piece < end; ++piece) {
            const uint32_t first = static_cast<uint32_t>(piece) * kShare;
            errors[piece] = measure_log_error(first, first + kShare);
        }
        return uint64_t{0};
    });
    double delta = 0.0;
    bool ok = true;
    Monotony monotony;
    for (const LogError &error : errors) {
        delta = std::max(delta, error.delta);
        ok = ok && error.nonpositive;
        monotony.then(error.monotony);  // in the order of the entries
    }
    cheap_bound_holds.store(monotony.holds, std::memory_order_relaxed);
    // An approximation this far off would leave most trials within the
    // margin; the library costs serve better then.
    ok = ok && delta < 1e-3;
    proven_delta = delta;
    proof_state.store(ok ? 2 : 3, std::memory_order_release);
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Timing of one stage, when a profile is being kept; less the time that
// `inner` gains meanwhile, when given.
class Stopwatch {
public:
    Stopwatch(TrialProfile *profile, double TrialProfile::*field,
              double TrialProfile::*inner = nullptr)
        : profile_(profile),
          field_(field),
          inner_(inner),
          inner_before_(profile && inner ? profile->*inner : 0.0),
          start_(profile ? Clock::now() : Clock::time_point{}) {}
    ~Stopwatch() {
        if (!profile_) return;
        profile_->*field_ += seconds_since(start_);
        if (inner_) profile_->*field_ -= profile_->*inner_ - inner_before_;
    }
    Stopwatch(const Stopwatch &) = delete;
    Stopwatch &operator=(const Stopwatch &) = delete;

private:
    TrialProfile *profile_;
    double TrialProfile::*field_, TrialProfile::*inner_;
    double inner_before_;
    Clock::time_point start_;
};

void record(TrialProfile *profile, TrialProfile::Stage stage) {
    if (profile) ++profile->decided[stage];
}

// The largest of count words, with independent running maxima so that the
// loop is not one long chain.
uint32_t largest_word(const uint32_t *words, size_t count) {
    uint32_t lanes[8] = {};
    size_t r = 0;
    for (; r + 8 <= count; r += 8)
        for (size_t q = 0; q < 8; ++q) lanes[q] = std::max(lanes[q], words[r + q]);
    for (; r < count; ++r) lanes[0] = std::max(lanes[0], words[r]);
    uint32_t largest = 0;
    for (uint32_t lane : lanes) largest = std::max(largest, lane);
    return largest;
}

// Four words as a GCC/Clang vector type, the baseline SIMD of the target.
using Quad = uint32_t __attribute__((vector_size(16)));

#if defined(__clang__)
#define TRELLISK_SHUFFLE(a, b, i, j, k, l) __builtin_shufflevector(a, b, i, j, k, l)
#else
#define TRELLISK_SHUFFLE(a, b, i, j, k, l) __builtin_shuffle(a, b, Quad{i, j, k, l})
#endif

// Rows q[0] .. q[3] become the columns.
inline void transpose(Quad (&q)[4]) {
    const Quad t0 = TRELLISK_SHUFFLE(q[0], q[1], 0, 4, 1, 5);
    const Quad t1 = TRELLISK_SHUFFLE(q[0], q[1], 2, 6, 3, 7);
    const Quad t2 = TRELLISK_SHUFFLE(q[2], q[3], 0, 4, 1, 5);
    const Quad t3 = TRELLISK_SHUFFLE(q[2], q[3], 2, 6, 3, 7);
    q[0] = TRELLISK_SHUFFLE(t0, t2, 0, 1, 4, 5);
    q[1] = TRELLISK_SHUFFLE(t0, t2, 2, 3, 6, 7);
    q[2] = TRELLISK_SHUFFLE(t1, t3, 0, 1, 4, 5);
    q[3] = TRELLISK_SHUFFLE(t1, t3, 2, 3, 6, 7);
}

#undef TRELLISK_SHUFFLE

// Bands of the upper bound, and the group sizes of the lower bounds, finest
// last; the sweeps cost about one alignment per group, whatever its size.
constexpr long kBand = 16;
constexpr uint64_t kGroupSizes[] = {64, 16, 4};
// The first groups of a batch bounded at once: the sweeps run four side by side.
constexpr size_t kAhead = 4;

}  // namespace

void BoundedTrials::Free::operator()(float *p) const { free_aligned(p); }

bool BoundedTrials::apply(const TrialPlan &plan) {
    const float t = plan.test_result();
    // t NaN or >= 0: decided without the key (run_trial). The margin's
    // rounding term needs k 2^-24 well below 1.
    return plan.reads_key() && t < 0.0f && plan.k() <= (uint64_t{1} << 20);
}

namespace {

// The most groups of one window a batch holds at once: after refining to
// groups of `size` shifts, every group starts at a multiple of `size` (the
// sizes divide each other and the first group starts at shift 0), so a
// window has at most ceil(n / 4) of them.
uint128 groups_of_a_window(uint64_t n) { return (static_cast<uint128>(n) + 3) / 4; }

// Costs at or below x are those at or below the largest float not above x.
float float_at_or_below(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -kInfinity);
    return f;
}

}  // namespace

BoundedTrials::Geometry BoundedTrials::geometry(const TrialPlan &plan, const ChunkBudget &budget) {
    Geometry g{};
    const size_t length = plan.tokens().size();
    const uint128 n = plan.n(), k = plan.k();
    g.by_rows = k < kRowsBelow;
    g.windows = length - static_cast<size_t>(k) + 1;
    for (size_t pos = 0; pos < length; ++pos) g.distinct += plan.source(pos) == pos ? 1 : 0;
    // Positions whose costs the table budget holds; a chunk of w windows has
    // w + k - 1 of them. At least min(windows, k) windows, so that the k - 1
    // positions two chunks share are at most about half of each.
    const uint128 row_bytes = sizeof(float) * (n + (g.by_rows ? CostTable::kWrapPad : 0));
    const uint128 fit = budget.table_bytes / row_bytes;
    uint128 windows = fit > k - 1 ? fit - (k - 1) : 1;
    windows = std::max(windows, std::min<uint128>(g.windows, k));
    g.chunk_windows = static_cast<size_t>(std::min<uint128>(windows, g.windows));
    const uint128 group_bytes =
        groups_of_a_window(plan.n()) * (2 * sizeof(Group) + sizeof(SweepJob) + sizeof(size_t));
    g.batch_windows = static_cast<size_t>(
        std::clamp<uint128>(budget.batch_bytes / group_bytes, 1, g.chunk_windows));
    // Each id's costs (by rows) or entries (by diagonal), kept through a
    // trial of more than one chunk where they take no more room than the
    // chunk's table or an eighth of all positions' costs: then ids repeat so
    // often that drawing them again wherever they occur would cost more than
    // copying them. Within one chunk a repeated id is copied anyway (by rows)
    // or drawn again at little cost, so a trial of one chunk keeps none and
    // holds no more than the costs of its positions.
    const uint128 id_bytes = static_cast<uint128>(g.distinct) * n * sizeof(float);
    const uint128 table_bytes = (g.chunk_windows + k - 1) * row_bytes;
    g.kept = g.chunk_windows < g.windows &&
             id_bytes <= std::max(table_bytes, length * n * sizeof(float) / 8);
    return g;
}

uint64_t BoundedTrials::storage_bytes(const TrialPlan &plan, const ChunkBudget &budget) {
    const Geometry g = geometry(plan, budget);
    const uint128 length = plan.tokens().size(), n = plan.n(), k = plan.k();
    const uint128 positions = g.chunk_windows + k - 1;
    const uint128 row_floats = n + (g.by_rows ? CostTable::kWrapPad : 0);
    // Aligned storage comes in whole lines.
    const auto aligned = [](uint128 floats) { return (floats * sizeof(float) + 63) / 64 * 64; };
    uint128 bytes = aligned(positions * row_floats)           // the chunk's costs
                    + (g.kept ? aligned(g.distinct * n) : 0)  // each id's, kept
                    + ((n + 3) / 4 * 4) * sizeof(uint32_t)    // a row of words
                    + positions * sizeof(float)               // its cheapest costs
                    + length * sizeof(size_t)                 // per position
                    + g.distinct * (4 * sizeof(uint64_t) + sizeof(float) + sizeof(size_t));
    if (g.by_rows) {
        bytes += positions * sizeof(size_t)  // the rows to convert
                 + kernel_scratch_floats(plan.n(), plan.k()) * sizeof(float);
    } else {
        const uint128 groups = g.batch_windows * groups_of_a_window(plan.n());
        const SweepShape widest{static_cast<size_t>(k),
                                static_cast<size_t>(std::min<uint128>(kGroupSizes[0], n) + k - 1),
                                -1};
        bytes += 16 * n * sizeof(uint32_t)  // a stripe
                 + sweep_scratch_floats(widest) * sizeof(float) +
                 groups * (2 * sizeof(Group) + sizeof(size_t)) +
                 std::max<uint128>(groups, 4) * sizeof(SweepJob);
    }
    return bytes > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(bytes);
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
    first_of_.clear();
    for (size_t pos = 0; pos < length_; ++pos) {
        const size_t source = plan.source(pos);
        if (source == TrialPlan::kOutside) continue;
        if (source == pos) {
            distinct_of_[pos] = first_of_.size();
            first_of_.push_back(pos);
        } else {
            distinct_of_[pos] = distinct_of_[source];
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
        scratch_.assign(sweep_scratch_floats({k_, static_cast<size_t>(widest + k_ - 1), -1}), 0.0f);
        const size_t groups = geometry_.batch_windows * static_cast<size_t>((n_ + 3) / 4);
        open_.clear();
        next_.clear();
        waiting_.clear();
        jobs_.clear();
        open_.reserve(groups);
        next_.reserve(groups);
        waiting_.reserve(groups);
        jobs_.reserve(std::max<size_t>(groups, 4));
    }
    kept_in_.assign(geometry_.kept ? distinct : 0, 0);
    reserve_aligned(kept_, kept_floats_, geometry_.kept ? distinct * static_cast<size_t>(n_) : 0);
    words_.assign(row_words_, 0);
    cheapest_.assign(positions, 0.0f);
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

KeyMatrix BoundedTrials::entries(const KeyStream &stream) const {
    const KeyStream origin(stream.key(), (stream.position() + 3) / 4 * 4);
    const uint64_t vocab_size = plan_->vocab_size();
    KeyMatrix xi;
    xi.values.assign(static_cast<size_t>(n_ * vocab_size), 0.0f);
    for (uint64_t r = 1; r <= n_; ++r) xi.offsets.push_back(static_cast<size_t>(r * vocab_size));
    std::vector<uint32_t> words(row_words_);
    for (size_t d = 0; d < first_of_.size(); ++d) {
        origin.fill(static_cast<uint128>(d) * row_words_, static_cast<size_t>(n_), words.data());
        const uint64_t id = static_cast<uint64_t>(plan_->tokens()[first_of_[d]]);
        for (uint64_t r = 0; r < n_; ++r)
            xi.values[static_cast<size_t>(r * vocab_size + id)] = key_value(words[r]);
    }
    return xi;
}

void BoundedTrials::write_stripe(size_t first_local, size_t count) {
    // block_ row 15 - i holds chunk position first_local + i by table row, so
    // the rows 16 - count .. 15 land on the table indices width - 1 - local,
    // ascending: one contiguous run of count entries per table row.
    const size_t width = width_;
    auto *table = reinterpret_cast<uint32_t *>(table_.get()) + (width - first_local - count);
    const size_t n = static_cast<size_t>(n_);
    const uint32_t *block = block_.data() + (16 - count) * n;
    if (count == 16) {
        // Four rows by four lanes at a time, transposed in registers.
        size_t d = 0;
        for (; d + 4 <= n; d += 4)
            for (size_t lane = 0; lane < 16; lane += 4) {
                Quad q[4];
                for (size_t i = 0; i < 4; ++i)
                    std::memcpy(&q[i], block + (lane + i) * n + d, sizeof(Quad));
                transpose(q);
                for (size_t i = 0; i < 4; ++i)
                    std::memcpy(table + (d + i) * width + lane, &q[i], sizeof(Quad));
            }
        for (; d < n; ++d)
            for (size_t lane = 0; lane < 16; ++lane) table[d * width + lane] = block[lane * n + d];
        return;
    }
    for (size_t d = 0; d < n; ++d)
        for (size_t lane = 0; lane < count; ++lane) table[d * width + lane] = block[lane * n + d];
}

// The entries of chunk position `local`, j values: by rows, in its row; by
// diagonal, entry r in table row (r + local) mod n, through the stripe
// (block_ row 15 - local mod 16).
void BoundedTrials::place_entries(size_t local, const uint32_t *entries) {
    const size_t n = static_cast<size_t>(n_);
    if (geometry_.by_rows) {
        std::memcpy(rows_->row(local), entries, n * sizeof(uint32_t));
        return;
    }
    uint32_t *row_of_table = block_.data() + (15 - local % 16) * n;
    const size_t shift = static_cast<size_t>(local % n_), run = n - shift;
    std::memcpy(row_of_table + shift, entries, run * sizeof(uint32_t));
    std::memcpy(row_of_table, entries + run, shift * sizeof(uint32_t));
}

// The cheap bound over the chunk's windows: every position at its id's
// cheapest cost once the trial has drawn the id (the same entries wherever
// the id occurs), at the lowest cost any entry can have until then, +inf
// beyond every row. Each value is at most the position's cheapest pairing,
// so the bound stays below every value of the chunk whatever the entries not
// yet drawn turn out to be (TrialWorkspace::lower_bound has the rest of the
// argument); when test_result lies below it, no value of the chunk is at or
// below test_result, and lowest_ is set.
bool BoundedTrials::cheap_bound_decides(double t) {
    const float worst = cheapest_library_cost(kEntries - 1);
    for (size_t local = 0; local < width_; ++local) {
        const size_t d = distinct_of_[chunk_first_ + local];
        cheapest_[local] = d == TrialPlan::kOutside ? kInfinity
                           : drawn_in_[d] == trial_ ? id_cheapest_[d]
                                                    : worst;
    }
    const double bound = window_lower_bound(cheapest_.data(), width_, k_);
    if (!(t < bound)) return false;
    lowest_ = bound;
    return true;
}

// Step 1: the chunk's entries, as j values in its table. Unless `again`,
// each id's cheapest cost joins the cheap bound as soon as its entries are
// drawn, and drawing stops once the bound decides the chunk. Where the trial
// keeps each id's entries (by diagonal) or costs (by rows), an id it has
// drawn is copied from there; again (the same chunk once more, for library
// costs), kept costs are not used.
void BoundedTrials::draw(const KeyStream &origin, bool again) {
    ++chunk_;
    converted_.clear();
    const double t = plan_->test_result();
    const size_t n = static_cast<size_t>(n_);
    const bool by_rows = geometry_.by_rows, kept = geometry_.kept;
    auto *kept_entries = reinterpret_cast<uint32_t *>(kept_.get());
    // The bound is taken once a chunk has ids known to it, and again when
    // more were drawn. It costs a pass over the chunk's positions each time,
    // which pays only where it decides chunks: it is left out while it
    // decides fewer than one in ten (after 8 chunks), except on every 32nd
    // chunk, which keeps the count current.
    const bool bounding =
        !again && cheap_bound_holds.load(std::memory_order_relaxed) &&
        (choices_->cheap_chunks < 8 || 10 * choices_->cheap_decided >= choices_->cheap_chunks ||
         ++choices_->cheap_skipped % 32 == 0);
    if (bounding) ++choices_->cheap_chunks;
    bool unchecked = true;
    size_t stripes = 0, next_check = 1, since_check = 0;
    for (size_t first = 0; first < width_; first += 16) {
        const size_t count = std::min<size_t>(16, width_ - first);
        for (size_t local = first; local < first + count; ++local) {
            const size_t d = distinct_of_[chunk_first_ + local];
            if (d == TrialPlan::kOutside) {
                // Costs of positions beyond every row become +inf later.
                if (!by_rows) std::fill_n(block_.data() + (15 - local % 16) * n, n, 0u);
                continue;
            }
            if (by_rows) {
                // A row repeated within the chunk is copied once costs are made.
                if (seen_in_[d] == chunk_) continue;
                seen_in_[d] = chunk_;
                id_row_[d] = local;
                if (kept && !again && kept_in_[d] == trial_) {
                    std::memcpy(rows_->row(local), kept_.get() + d * n, n * sizeof(float));
                    continue;
                }
                converted_.push_back(local);
            } else if (kept && kept_in_[d] == trial_) {
                place_entries(local, kept_entries + d * n);
                continue;
            }
            // A repeated id draws nothing new: the same words again.
            ++since_check;
            uint32_t *entries = words_.data();
            origin.fill(static_cast<uint128>(d) * row_words_, n, entries);
            for (size_t r = 0; r < n; ++r) entries[r] >>= 8;
            if (kept && !by_rows) {
                std::memcpy(kept_entries + d * n, entries, n * sizeof(uint32_t));
                kept_in_[d] = trial_;
            }
            place_entries(local, entries);
            if (drawn_in_[d] != trial_) {
                drawn_in_[d] = trial_;
                ids_ = std::max(ids_, d + 1);
                id_cheapest_[d] = cheapest_library_cost(largest_word(entries, n));
                unchecked = true;
            }
        }
        if (!by_rows) write_stripe(first, count);
        // The bound costs a pass over the chunk's positions, so it is taken
        // after stripes of 16 positions 1, 2, 3, 4, 6, 9, ..., once the
        // entries drawn since it was last taken are about as many as the
        // positions, and after the last stripe.
        ++stripes;
        const bool last = first + count == width_;
        if (!last && (stripes < next_check || since_check * n < width_)) continue;
        next_check = stripes + std::max<size_t>(1, stripes / 2);
        since_check = 0;
        if (bounding && unchecked) {
            unchecked = false;
            if (cheap_bound_decides(t)) {
                ++choices_->cheap_decided;
                return;
            }
        }
    }
}

// The chunk's costs from its entries: approximate or library, +inf beyond
// every row. By rows, also the ids' kept costs, the pad columns and the rows
// repeated within the chunk.
void BoundedTrials::make_costs(Costs costs) {
    const size_t n = static_cast<size_t>(n_);
    auto convert = [&](float *values, size_t count) {
        auto *entries = reinterpret_cast<uint32_t *>(values);
        if (costs == Costs::approximate) {
            active_approximate_costs()(entries, count, values);
        } else {
            for (size_t i = 0; i < count; ++i) values[i] = library_cost(entries[i]);
        }
    };
    if (!geometry_.by_rows) {
        float *table = table_.get();
        convert(table, n * width_);
        for (size_t local = 0; local < width_; ++local)
            if (distinct_of_[chunk_first_ + local] == TrialPlan::kOutside)
                for (size_t d = 0; d < n; ++d) table[d * width_ + (width_ - 1 - local)] = kInfinity;
        return;
    }
    // Kept are the costs the trial's chunks are made of, never those of a
    // chunk made again from library costs.
    const bool keep = geometry_.kept && costs == costs_;
    for (size_t local : converted_) {
        float *row = rows_->row(local);
        convert(row, n);
        if (keep) {
            const size_t d = distinct_of_[chunk_first_ + local];
            std::memcpy(kept_.get() + d * n, row, n * sizeof(float));
            kept_in_[d] = trial_;
        }
    }
    // In order, so that a repeated row's source is finished before it is copied.
    for (size_t local = 0; local < width_; ++local) {
        float *row = rows_->row(local);
        const size_t d = distinct_of_[chunk_first_ + local];
        if (d == TrialPlan::kOutside) {
            std::fill_n(row, row_floats_, kInfinity);
        } else if (id_row_[d] != local) {
            std::memcpy(row, rows_->row(id_row_[d]), row_floats_ * sizeof(float));
        } else {
            rows_->finish_row(local);
        }
    }
}

void BoundedTrials::sweep(const SweepShape &shape, SweepJob *jobs, size_t count) {
    active_sweep()(DiagonalCosts{table_.get(), width_, n_}, shape, jobs, count, scratch_.data());
}

// Sets the bound of every group in next_ whose bound is not yet set, one
// sweep call per group size.
//
// Why a group's sweep bounds its shifts: the sweep over the window and the
// size + k - 1 rows from the group's first has zero borders and gap cost 0,
// so every alignment of a shift g in the group (rows g .. g + k - 1) is one
// of its paths too, skipping the rows before g and after g + k - 1 for free.
// Every cell is the minimum over its paths of their sums rounded step by step
// (rounding is monotone, so min and rounded addition commute), and a path has
// the same rounded sum in both tables. So the sweep is at most every shift's
// value, bit for bit, whatever the costs. A group of one shift is swept over
// exactly its k rows: its bound is the shift's value itself.
void BoundedTrials::bound_groups() {
    for (;;) {
        uint64_t part = 0;
        jobs_.clear();
        waiting_.clear();
        for (size_t i = 0; i < next_.size(); ++i)
            if (!next_[i].bounded && (part == 0 || next_[i].size == part)) {
                part = next_[i].size;
                jobs_.push_back({next_[i].window, next_[i].first, 0.0f});
                waiting_.push_back(i);
            }
        if (jobs_.empty()) return;
        sweep({static_cast<size_t>(k_), static_cast<size_t>(part + k_ - 1), -1}, jobs_.data(),
              jobs_.size());
        for (size_t m = 0; m < jobs_.size(); ++m) {
            next_[waiting_[m]].bound = jobs_[m].value;
            next_[waiting_[m]].bounded = true;
        }
    }
}

// Moves the groups of next_ whose bound is not above `above` onto the heap
// of open groups, the lowest bound on top.
void BoundedTrials::open_groups(double above) {
    const auto higher = [](const Group &a, const Group &b) { return a.bound > b.bound; };
    for (const Group &g : next_)
        if (!(static_cast<double>(g.bound) > above)) {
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
// t - margin proves one at or below t (see run); with library costs the
// margin is 0 and every value decides.
//
// Every window's shifts start in groups of the coarsest size, bounded four
// at a time in order of window and shift whenever no bounded group is open.
// Then the open group of lowest bound, the likeliest to hold a counted
// shift, is taken next, again and again: a group of more than 4 shifts is
// split into groups of 16 or 4, each bounded; a group of 4 or fewer has its
// shifts aligned. Groups whose bound is above t + margin are done with. So a
// trial that is counted is mostly counted after few sweeps and alignments,
// while one that is not takes every group that its bounds leave open, as
// refining level by level would. Banded alignments, which only count, come before a group's exact
// ones, and before its split already where they cost fewer cells than the
// split (long windows): a band of 2 kBand + 1 diagonals takes about that
// many cells a row, a group's sweep its columns.
int BoundedTrials::decide_batch(size_t first_window, size_t count, double margin,
                                TrialProfile *profile, int *deepest) {
    const double t = plan_->test_result();
    const double above = t + margin, at_or_below = t - margin;
    Stopwatch bounds(profile, &TrialProfile::bounds, &TrialProfile::alignments);
    // Any set of sizes gives valid bounds, so the coarsest is passed over
    // while too few of its groups pay for themselves (under 30% after 8
    // batches), except on every 32nd batch, which keeps the count current. A
    // group pays unless it has to be split: closed by its bound, or never
    // taken because the batch was decided first.
    const bool coarse = choices_->coarse_batches < 8 ||
                        10 * choices_->coarse_paid >= 3 * choices_->coarse_groups ||
                        ++choices_->coarse_skipped % 32 == 0;
    const uint64_t size = coarse ? kGroupSizes[0] : kGroupSizes[1];
    open_.clear();
    next_.clear();
    // The order in which groups are bounded and taken changes only the work,
    // never the outcome: the batch ends counted, or once every group was
    // either bounded above t + margin or taken.
    size_t window = first_window;
    uint64_t shift = 0;
    const size_t end = first_window + count;
    const auto bound_more = [&] {
        for (size_t m = 0; m < kAhead && window < end; ++m) {
            next_.push_back({window, shift, std::min(size, n_ - shift), 0.0f, false, false});
            shift += size;
            if (shift >= n_) {
                shift = 0;
                ++window;
            }
        }
        bound_groups();
        if (coarse) {
            choices_->coarse_groups += next_.size();
            choices_->coarse_paid += next_.size();
        }
        open_groups(above);
    };
    if (coarse) ++choices_->coarse_batches;
    deepen(deepest, coarse ? TrialProfile::kGroups64 : TrialProfile::kGroups16);
    const auto higher = [](const Group &a, const Group &b) { return a.bound > b.bound; };
    // Whether one of jobs_, four shifts at most, swept in `shape`, counts the
    // trial; with `exact`, notes a value within the margin.
    bool undecided = false;
    const auto counts = [&](const SweepShape &shape, bool exact) {
        sweep(shape, jobs_.data(), jobs_.size());
        for (const SweepJob &job : jobs_) {
            const double v = job.value;
            if (v <= at_or_below) return true;
            if (exact && !(v > above)) undecided = true;
        }
        return false;
    };
    const SweepShape banded{static_cast<size_t>(k_), static_cast<size_t>(k_), kBand};
    const SweepShape whole{static_cast<size_t>(k_), static_cast<size_t>(k_), -1};
    const bool bands = 2 * kBand + 1 < static_cast<long>(k_);
    // Step 4: a band around the diagonal keeps only some of a shift's paths,
    // each with the sum it has in the whole table, so a banded value is never
    // below the shift's own: at or below t - margin it counts the trial.
    const auto band_counts = [&](const Group &g) {
        deepen(deepest, TrialProfile::kBand);
        for (uint64_t i = g.first; i < g.first + g.size; i += 4) {
            jobs_.clear();
            for (uint64_t s = i; s < std::min(i + 4, g.first + g.size); ++s)
                jobs_.push_back({g.window, s, 0.0f});
            if (counts(banded, false)) return true;
        }
        return false;
    };
    for (;;) {
        while (open_.empty() && window < end) bound_more();
        if (open_.empty()) break;
        std::pop_heap(open_.begin(), open_.end(), higher);
        Group g = open_.back();
        open_.pop_back();
        if (g.size == 1) {
            // The shift's own value: it counts, or lies within the margin.
            deepen(deepest, TrialProfile::kExact);
            if (static_cast<double>(g.bound) <= at_or_below) return 1;
            undecided = true;
            continue;
        }
        if (g.size > 4) {
            const uint64_t part = g.size > kGroupSizes[1] ? kGroupSizes[1] : kGroupSizes[2];
            const uint64_t children = (g.size + part - 1) / part;
            // The band before the split, where it costs fewer cells, and
            // while it counts often enough to pay (at least 30% of the time
            // after 8 tries, or on every 32nd chance, which keeps the count
            // current): where it does not count, the split still follows.
            if (bands && !g.banded && g.size * (2 * kBand + 1) <= children * (part + k_ - 1) &&
                (choices_->early_bands < 8 ||
                 10 * choices_->early_counted >= 3 * choices_->early_bands ||
                 ++choices_->early_skipped % 32 == 0)) {
                ++choices_->early_bands;
                if (band_counts(g)) {
                    ++choices_->early_counted;
                    return 1;
                }
                g.banded = true;
            }
            if (part == kGroupSizes[1] && coarse) --choices_->coarse_paid;
            deepen(deepest,
                   part == kGroupSizes[1] ? TrialProfile::kGroups16 : TrialProfile::kGroups4);
            for (uint64_t i = g.first; i < g.first + g.size; i += part)
                next_.push_back(
                    {g.window, i, std::min(part, g.first + g.size - i), 0.0f, false, g.banded});
            bound_groups();
            open_groups(above);
            continue;
        }
        if (bands && !g.banded && band_counts(g)) return 1;
        jobs_.clear();
        for (uint64_t i = g.first; i < g.first + g.size; ++i) jobs_.push_back({g.window, i, 0.0f});
        // Step 5: the shifts' own alignments. A value at or below t - margin
        // counts the trial (a cell at or below it already would: with gap
        // cost 0 no cell is above the one to its lower right); one above
        // t + margin is done with; anything between is left to the library
        // costs.
        deepen(deepest, TrialProfile::kExact);
        Stopwatch watch(profile, &TrialProfile::alignments);
        if (counts(whole, true)) return 1;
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
        Stopwatch watch(profile, &TrialProfile::draws);
        draw(origin, false);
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
            Stopwatch watch(profile, &TrialProfile::draws);
            draw(origin, true);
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
    const double t = plan_->test_result();
    const KeyStream origin(stream.key(), (stream.position() + 3) / 4 * 4);
    // Step 2: the margin. Along any path of p <= k pairings, the library
    // costs c and the approximate ones a differ by at most delta each, so
    // their exact sums X, Y by at most k delta; every cost is at most 0, so
    // each sum rounded step by step lies within gamma |X| (resp. |Y|) of the
    // exact one, gamma = k u / (1 - k u), u = 2^-24. If the rounded library
    // sum is at or below t, then X <= t / (1 + gamma), Y <= X + k delta, and
    // the rounded approximate sum is at most Y (1 - gamma) <= t + 2 gamma |t|
    // + k delta; conversely an approximate sum at or below t - B with
    // B (1 - 2 gamma) >= k delta + 2 gamma |t| gives a library sum at or below
    // t. The margin below is that B, rounded up generously; every sweep and
    // kernel value is such a path sum or a minimum of them.
    double margin = 0.0;
    costs_ = Costs::library;
    if (approximation.proven) {
        costs_ = Costs::approximate;
        const double k = static_cast<double>(k_);
        const double gamma = k * 0x1p-24 / (1.0 - k * 0x1p-24);
        margin = (k * approximation.delta + 2.0 * gamma * std::fabs(t)) / (1.0 - 2.0 * gamma) *
                     (1.0 + 0x1p-10) +
                 std::numeric_limits<double>::denorm_min();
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
