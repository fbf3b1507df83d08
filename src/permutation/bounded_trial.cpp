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
    const double logarithms =
        static_cast<double>(n_runs) * static_cast<double>(plan.n()) * static_cast<double>(distinct);
    const double spent = logarithms_spent.load(std::memory_order_relaxed) + logarithms;
    logarithms_spent.store(spent, std::memory_order_relaxed);
    if (spent < static_cast<double>(kEntries)) return;
    int expected = 0;
    if (!proof_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;

    double deltas[kProofPieces];
    bool nonpositive[kProofPieces];
    constexpr uint32_t kShare = kEntries / kProofPieces;
    pool.sum(kProofPieces, [&](uint64_t begin, uint64_t end) {
        for (uint64_t piece = begin; piece < end; ++piece) {
            const uint32_t first = static_cast<uint32_t>(piece) * kShare;
            const LogError error = measure_log_error(first, first + kShare);
            deltas[piece] = error.delta;
            nonpositive[piece] = error.nonpositive;
        }
        return uint64_t{0};
    });
    double delta = 0.0;
    bool ok = true;
    for (uint64_t piece = 0; piece < kProofPieces; ++piece) {
        delta = std::max(delta, deltas[piece]);
        ok = ok && nonpositive[piece];
    }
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

// Timing of one stage, when a profile is being kept.
class Stopwatch {
public:
    Stopwatch(TrialProfile *profile, double TrialProfile::*field)
        : profile_(profile), field_(field), start_(profile ? Clock::now() : Clock::time_point{}) {}
    ~Stopwatch() {
        if (profile_) profile_->*field_ += seconds_since(start_);
    }
    Stopwatch(const Stopwatch &) = delete;
    Stopwatch &operator=(const Stopwatch &) = delete;

private:
    TrialProfile *profile_;
    double TrialProfile::*field_;
    Clock::time_point start_;
};

void record(TrialProfile *profile, TrialProfile::Stage stage) {
    if (profile) ++profile->decided[stage];
}

// How much further down every cheapest cost is taken (see cheapest_cost).
constexpr double kWidening = 1.0 + 0x1p-20;

// A value no higher than the cheapest library cost among entries whose
// largest is j: 1 - u is smallest at the largest u, and the library's logf
// is monotone to within 2 ulps (any libm within 1 ulp of ln is), which the
// relative widening by 2^-20 covers.
float cheapest_cost(uint32_t j) {
    return static_cast<float>(static_cast<double>(library_cost(j)) * kWidening);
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

}  // namespace

void BoundedTrials::Free::operator()(float *p) const { free_aligned(p); }

bool BoundedTrials::apply(const TrialPlan &plan) {
    const float t = plan.test_result();
    // t NaN or >= 0: decided without the key (run_trial). The margin's
    // rounding term needs k 2^-24 well below 1.
    return plan.reads_key() && t < 0.0f && plan.k() <= (uint64_t{1} << 20);
}

uint64_t BoundedTrials::storage_bytes(const TrialPlan &plan) {
    const uint128 length = plan.tokens().size(), n = plan.n(), k = plan.k();
    const uint128 windows = length - k + 1, groups = windows * ((n + 3) / 4);
    const uint128 bytes = length * n * sizeof(float)             // the costs
                          + (16 * n + n + 3) * sizeof(uint32_t)  // a stripe, a row of words
                          + length * (sizeof(float) + 3 * sizeof(size_t))  // per position
                          + (4 * (k + 64 + 2 * 16 + 1)) * sizeof(float)    // the sweeps' scratch
                          + 2 * (2 * groups * sizeof(Group) + groups * sizeof(size_t) +
                                 windows * n * sizeof(SweepJob));
    return bytes > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(bytes);
}

BoundedTrials::BoundedTrials(const TrialPlan &plan)
    : plan_(plan),
      length_(plan.tokens().size()),
      n_(plan.n()),
      k_(plan.k()),
      lowest_(-std::numeric_limits<double>::infinity()) {
    constexpr size_t kMax = std::numeric_limits<size_t>::max() / sizeof(float) / 2;
    if (n_ > kMax / 16 || (length_ != 0 && n_ > kMax / length_)) throw std::bad_alloc();
    row_words_ = static_cast<size_t>((n_ + 3) / 4 * 4);
    // Sixteen positions at a time write whole lines of the table. Their
    // buffer of 16 n entries is taken only where the full computation's cost
    // table is larger by as much (its 96 pad columns per position); else one
    // position at a time.
    stripe_ = 16 * n_ <= 96 * length_ ? 16 : 1;
    distinct_of_.assign(length_, TrialPlan::kOutside);
    for (size_t pos = 0; pos < length_; ++pos) {
        const size_t source = plan.source(pos);
        if (source == TrialPlan::kOutside) {
            outside_.push_back(pos);
        } else if (source == pos) {
            distinct_of_[pos] = positions_.size();
            positions_.push_back({pos});
        } else {
            distinct_of_[pos] = distinct_of_[source];
            positions_[distinct_of_[pos]].push_back(pos);
        }
    }
    table_.reset(allocate_aligned(static_cast<size_t>(n_) * length_));
    if (!table_) throw std::bad_alloc();
    block_.resize(stripe_ * static_cast<size_t>(n_));
    words_.resize(row_words_);
    cheapest_.resize(length_);
    const uint64_t widest = std::min<uint64_t>(kGroupSizes[0], n_);
    scratch_.resize(sweep_scratch_floats({k_, static_cast<size_t>(widest + k_ - 1), -1}));
}

KeyMatrix BoundedTrials::entries(const KeyStream &stream) const {
    const KeyStream origin(stream.key(), (stream.position() + 3) / 4 * 4);
    const uint64_t vocab_size = plan_.vocab_size();
    KeyMatrix xi;
    xi.values.assign(static_cast<size_t>(n_ * vocab_size), 0.0f);
    for (uint64_t r = 1; r <= n_; ++r) xi.offsets.push_back(static_cast<size_t>(r * vocab_size));
    std::vector<uint32_t> words(row_words_);
    for (size_t d = 0; d < positions_.size(); ++d) {
        origin.fill(static_cast<uint128>(d) * row_words_, static_cast<size_t>(n_), words.data());
        const uint64_t id = static_cast<uint64_t>(plan_.tokens()[positions_[d][0]]);
        for (uint64_t r = 0; r < n_; ++r)
            xi.values[static_cast<size_t>(r * vocab_size + id)] = key_value(words[r]);
    }
    return xi;
}

void BoundedTrials::write_stripe(size_t first_position, size_t count) {
    // block_ row S - 1 - i holds position first_position + i by table row, so
    // the rows S - count .. S - 1 land on the table indices length - 1 - pos,
    // ascending: one contiguous run of count entries per table row.
    auto *table = reinterpret_cast<uint32_t *>(table_.get()) + (length_ - first_position - count);
    const size_t n = static_cast<size_t>(n_);
    const uint32_t *block = block_.data() + (stripe_ - count) * n;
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
                    std::memcpy(table + (d + i) * length_ + lane, &q[i], sizeof(Quad));
            }
        for (; d < n; ++d)
            for (size_t lane = 0; lane < 16; ++lane)
                table[d * length_ + lane] = block[lane * n + d];
        return;
    }
    for (size_t d = 0; d < n; ++d)
        for (size_t lane = 0; lane < count; ++lane) table[d * length_ + lane] = block[lane * n + d];
}

// Step 1: the entries, as j values in the table's diagonal layout. With
// bound_as_drawn, each id's cheapest cost joins the window bound as soon as
// its entries are drawn, and drawing stops once the bound proves the trial
// uncounted: the positions not yet drawn count at the lowest cost any entry
// can have, so the bound stays below the statistic whatever they turn out to
// be (TrialWorkspace::lower_bound has the rest of the argument). *drawn is
// then the number of ids drawn, and lowest_ is set when the bound decided.
void BoundedTrials::draw(const KeyStream &origin, bool bound_as_drawn, size_t *drawn) {
    const float worst = cheapest_cost(kEntries - 1);
    if (bound_as_drawn) {
        for (size_t pos = 0; pos < length_; ++pos)
            cheapest_[pos] = distinct_of_[pos] == TrialPlan::kOutside ? kInfinity : worst;
    }
    const double t = plan_.test_result();
    size_t ids = 0, stripes = 0, next_check = 1;
    bool unchecked = false;
    for (size_t first = 0; first < length_; first += stripe_) {
        const size_t count = std::min(stripe_, length_ - first);
        bool fresh = false;
        for (size_t i = 0; i < count; ++i) {
            const size_t pos = first + i, lane = stripe_ - 1 - i;
            const size_t d = distinct_of_[pos];
            uint32_t *row_of_table = block_.data() + lane * static_cast<size_t>(n_);
            if (d == TrialPlan::kOutside) {
                // Costs of positions beyond every row become +inf later.
                std::fill(row_of_table, row_of_table + n_, 0u);
                continue;
            }
            // A repeated id draws nothing new: the same words again.
            origin.fill(static_cast<uint128>(d) * row_words_, static_cast<size_t>(n_),
                        words_.data());
            // The largest entry is that of the largest word (w >> 8 is monotone).
            const uint32_t *words = words_.data();
            const uint32_t largest = largest_word(words, static_cast<size_t>(n_)) >> 8;
            // Entry r goes to table row (r + pos) mod n.
            const size_t shift = static_cast<size_t>(pos % n_),
                         run = static_cast<size_t>(n_) - shift;
            for (size_t r = 0; r < run; ++r) row_of_table[shift + r] = words[r] >> 8;
            for (size_t r = run; r < static_cast<size_t>(n_); ++r)
                row_of_table[r - run] = words[r] >> 8;
            if (d == ids) {
                ++ids;
                fresh = true;
                if (bound_as_drawn) {
                    const float cheapest = cheapest_cost(largest);
                    for (size_t p : positions_[d]) cheapest_[p] = cheapest;
                }
            }
        }
        write_stripe(first, count);
        // The bound costs a pass over the positions, so it is taken after
        // stripes 1, 2, 3, 4, 6, 8, 12, 16, ... and after the last, when ids
        // were drawn since it was last taken.
        unchecked = unchecked || fresh;
        ++stripes;
        const bool last = first + count == length_;
        if (stripes != next_check && !last) continue;
        next_check += std::max<size_t>(1, next_check / 2);
        if (bound_as_drawn && unchecked) {
            unchecked = false;
            const double bound = window_lower_bound(cheapest_.data(), length_, k_);
            if (t < bound) {
                lowest_ = bound;
                break;
            }
        }
    }
    *drawn = ids;
}

void BoundedTrials::sweep(const SweepShape &shape, SweepJob *jobs, size_t count) {
    active_sweep()(DiagonalCosts{table_.get(), length_, n_}, shape, jobs, count, scratch_.data());
}

// The groups of open_ split into groups of `size` shifts (groups no larger
// stay as they are), each given its lower bound; keeps in open_ those whose
// bound is not above `above`, lowest first. Returns whether any is left.
//
// Why a group's sweep bounds its shifts: the sweep over the window and the
// size + k - 1 rows from the group's first has zero borders and gap cost 0,
// so every alignment of a shift g in the group (rows g .. g + k - 1) is one
// of its paths too, skipping the rows before g and after g + k - 1 for free.
// Every cell is the minimum over its paths of their sums rounded step by step
// (rounding is monotone, so min and rounded addition commute), and a path has
// the same rounded sum in both tables. So the sweep is at most every shift's
// value, bit for bit, whatever the costs.
bool BoundedTrials::refine(uint64_t size, double above) {
    next_.clear();
    for (const Group &g : open_) {
        if (g.size <= size && g.bounded) {
            next_.push_back(g);
            continue;
        }
        for (uint64_t first = g.first; first < g.first + g.size; first += size)
            next_.push_back(
                {g.window, first, std::min(size, g.first + g.size - first), 0.0f, false});
    }
    // One sweep call per group size among the new groups.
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
        if (jobs_.empty()) break;
        sweep({static_cast<size_t>(k_), static_cast<size_t>(part + k_ - 1), -1}, jobs_.data(),
              jobs_.size());
        for (size_t m = 0; m < jobs_.size(); ++m) {
            next_[waiting_[m]].bound = jobs_[m].value;
            next_[waiting_[m]].bounded = true;
        }
    }
    open_.clear();
    for (const Group &g : next_)
        if (!(static_cast<double>(g.bound) > above)) open_.push_back(g);
    std::sort(open_.begin(), open_.end(),
              [](const Group &a, const Group &b) { return a.bound < b.bound; });
    return !open_.empty();
}

// Step 3: the outcome from the costs in the table, or -1 when some value lies
// within `margin` of test_result. A sweep value v above t + margin proves the
// full computation's values above t, and v at or below t - margin proves one
// at or below t (see run); with library costs the margin is 0 and every
// value decides.
int BoundedTrials::decide(double margin, TrialProfile *profile) {
    const double t = plan_.test_result();
    const double above = t + margin, at_or_below = t - margin;
    const size_t windows = length_ - static_cast<size_t>(k_) + 1;
    {
        Stopwatch watch(profile, &TrialProfile::bounds);
        open_.clear();
        for (size_t s = 0; s < windows; ++s) open_.push_back({s, 0, n_, 0.0f, false});
        const TrialProfile::Stage stages[] = {TrialProfile::kGroups64, TrialProfile::kGroups16,
                                              TrialProfile::kGroups4};
        // Any set of levels gives valid bounds, so the coarsest is passed over
        // while it closes too few of its groups to pay for itself (under 30%
        // after 8 trials), except on every 32nd trial, which keeps the count
        // current.
        const bool coarse = coarse_trials_ < 8 || 10 * coarse_closed_ >= 3 * coarse_groups_ ||
                            ++coarse_skipped_ % 32 == 0;
        for (size_t level = coarse ? 0 : 1; level < 3; ++level) {
            const bool open = refine(kGroupSizes[level], above);
            if (level == 0) {
                ++coarse_trials_;
                coarse_groups_ += next_.size();
                coarse_closed_ += next_.size() - open_.size();
            }
            if (!open) {
                record(profile, stages[level]);
                return 0;
            }
        }
    }
    jobs_.clear();
    for (const Group &g : open_)
        for (uint64_t i = g.first; i < g.first + g.size; ++i) jobs_.push_back({g.window, i, 0.0f});
    // Step 4: a band around the diagonal keeps only some of a shift's paths,
    // each with the sum it has in the whole table, so a banded value is never
    // below the shift's own: at or below t - margin it counts the trial.
    // Shifts go four at a time, the lowest group bounds first.
    if (2 * kBand + 1 < static_cast<long>(k_)) {
        Stopwatch watch(profile, &TrialProfile::bounds);
        const SweepShape banded{static_cast<size_t>(k_), static_cast<size_t>(k_), kBand};
        for (size_t i = 0; i < jobs_.size(); i += 4) {
            const size_t m = std::min<size_t>(4, jobs_.size() - i);
            sweep(banded, jobs_.data() + i, m);
            for (size_t q = 0; q < m; ++q)
                if (static_cast<double>(jobs_[i + q].value) <= at_or_below) {
                    record(profile, TrialProfile::kBand);
                    return 1;
                }
        }
    }
    // Step 5: the shifts' own alignments. A value at or below t - margin
    // counts the trial (a cell at or below it already would: with gap cost 0
    // no cell is above the one to its lower right); one above t + margin is
    // done with; anything between is left to the library costs.
    Stopwatch watch(profile, &TrialProfile::alignments);
    const SweepShape whole{static_cast<size_t>(k_), static_cast<size_t>(k_), -1};
    bool undecided = false;
    for (size_t i = 0; i < jobs_.size(); i += 4) {
        const size_t m = std::min<size_t>(4, jobs_.size() - i);
        sweep(whole, jobs_.data() + i, m);
        for (size_t q = 0; q < m; ++q) {
            const double v = jobs_[i + q].value;
            if (v <= at_or_below) {
                record(profile, TrialProfile::kExact);
                return 1;
            }
            if (!(v > above)) undecided = true;
        }
    }
    if (!undecided) record(profile, TrialProfile::kExact);
    return undecided ? -1 : 0;
}

uint64_t BoundedTrials::run(KeyStream &stream, const Approximation &approximation,
                            TrialProfile *profile) {
    if (profile) ++profile->trials;
    const double t = plan_.test_result();
    const KeyStream origin(stream.key(), (stream.position() + 3) / 4 * 4);
    size_t drawn = 0;
    lowest_ = -std::numeric_limits<double>::infinity();
    {
        Stopwatch watch(profile, &TrialProfile::draws);
        draw(origin, true, &drawn);
    }
    stream.advance(origin.position() + static_cast<uint128>(drawn) * row_words_ -
                   stream.position());
    if (t < lowest_) {
        record(profile, TrialProfile::kCheap);
        return 0;
    }
    auto *entries = reinterpret_cast<uint32_t *>(table_.get());
    float *costs = table_.get();
    const size_t cells = static_cast<size_t>(n_) * length_;
    auto outside_infinite = [&] {
        for (size_t pos : outside_)
            for (uint64_t d = 0; d < n_; ++d) costs[d * length_ + (length_ - 1 - pos)] = kInfinity;
    };
    auto library_costs = [&] {
        for (size_t i = 0; i < cells; ++i) costs[i] = library_cost(entries[i]);
        outside_infinite();
    };
    // Step 2: the margin. Along any path of p <= k pairings, the library
    // costs c and the approximate ones a differ by at most delta each, so
    // their exact sums X, Y by at most k delta; every cost is at most 0, so
    // each sum rounded step by step lies within gamma |X| (resp. |Y|) of the
    // exact one, gamma = k u / (1 - k u), u = 2^-24. If the rounded library
    // sum is at or below t, then X <= t / (1 + gamma), Y <= X + k delta, and
    // the rounded approximate sum is at most Y (1 - gamma) <= t + 2 gamma |t|
    // + k delta; conversely an approximate sum at or below t - B with
    // B (1 - 2 gamma) >= k delta + 2 gamma |t| gives a library sum at or below
    // t. The margin below is that B, rounded up generously; every sweep value
    // is such a path sum or a minimum of them.
    double margin = 0.0;
    if (approximation.proven) {
        Stopwatch watch(profile, &TrialProfile::logarithms);
        active_approximate_costs()(entries, cells, costs);
        outside_infinite();
        const double k = static_cast<double>(k_);
        const double gamma = k * 0x1p-24 / (1.0 - k * 0x1p-24);
        margin = (k * approximation.delta + 2.0 * gamma * std::fabs(t)) / (1.0 - 2.0 * gamma) *
                     (1.0 + 0x1p-10) +
                 std::numeric_limits<double>::denorm_min();
    } else {
        Stopwatch watch(profile, &TrialProfile::logarithms);
        library_costs();
    }
    const int outcome = decide(margin, profile);
    if (outcome >= 0) return static_cast<uint64_t>(outcome);
    // Step 6: within the margin. The same entries again, library costs, and
    // the bounds with no margin, where every value decides.
    record(profile, TrialProfile::kRecomputed);
    {
        Stopwatch watch(profile, &TrialProfile::draws);
        draw(origin, false, &drawn);
    }
    {
        Stopwatch watch(profile, &TrialProfile::logarithms);
        library_costs();
    }
    return decide(0.0, nullptr) == 1 ? 1 : 0;
}

}  // namespace trellisk
