// Permutation trials: lazily drawn keys, the cost table, and early stopping.
#include "trial.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "bounded_trial.h"
#include "scoring/cost_fill.h"
#include "scoring/pairing.h"
#include "scoring/statistic.h"

namespace trellisk {

KeyMatrix draw_key_matrix(KeyStream &stream, uint64_t n, uint64_t vocab_size) {
    KeyMatrix xi;
    constexpr size_t kMax = std::numeric_limits<size_t>::max() / sizeof(size_t) - 1;
    if (n > kMax || (vocab_size != 0 && n > kMax / vocab_size)) throw std::bad_alloc();
    xi.values.reserve(static_cast<size_t>(n * vocab_size));
    xi.offsets.reserve(static_cast<size_t>(n) + 1);
    for (uint64_t r = 0; r < n; ++r) {
        for (uint64_t c = 0; c < vocab_size; ++c) xi.values.push_back(key_value(stream.next()));
        xi.end_row();
    }
    return xi;
}

TrialPlan::TrialPlan(const TokenSequence &tokens, uint64_t n, uint64_t k, uint64_t vocab_size,
                     float test_result)
    : tokens_(tokens),
      n_(n),
      k_(k),
      vocab_size_(vocab_size),
      test_result_(test_result),
      reads_key_(trellisk::reads_key(tokens.size(), n, k)) {
    if (!reads_key_) return;
    source_ = first_occurrences(tokens.data(), tokens.size());
    for (size_t pos = 0; pos < tokens.size(); ++pos) {
        const uint64_t id = static_cast<uint64_t>(tokens[pos]);  // negative ids lie beyond
        if (id >= vocab_size) source_[pos] = kOutside;
    }
}

TrialWorkspace::TrialWorkspace(const TrialPlan &plan) : plan_(plan) {
    if (!plan.reads_key()) return;
    table_.emplace(plan.tokens().size(), plan.n());
    cheapest_.resize(plan.tokens().size());
}

const CostTable &TrialWorkspace::draw_costs(KeyStream &stream) {
    const uint64_t vocab_size = plan_.vocab_size();
    const TokenSequence &tokens = plan_.tokens();
    // Entry (r, id) of the matrix is word r * vocab_size + id.
    fill_trial_costs(plan_, *table_, cheapest_.data(),
                     [&](size_t pos, size_t, uint64_t r, size_t count, uint32_t *words) {
                         const uint64_t id = static_cast<uint64_t>(tokens[pos]);
                         stream.gather(static_cast<uint128>(r) * vocab_size + id, vocab_size, count,
                                       words);
                     });
    stream.advance(plan_.words_per_trial());
    return *table_;
}

double window_lower_bound(const float *cheapest, size_t length, uint64_t k) {
    // Costs lie in [ln 2^-24, 0] or are +inf. By induction over the table,
    // every cell of window s is at least -A(s) (1 + u)^e after e tokens, where
    // A(s) is the sum of |cheapest| over the window and u = 2^-24: a rounded
    // sum of values no lower than L is no lower than L (1 + u).
    if (k > (uint64_t{1} << 20)) return -std::numeric_limits<double>::infinity();
    double window = 0.0, widest = 0.0;
    for (size_t pos = 0; pos < length; ++pos) {
        window += cheapest[pos] < 0.0f ? -static_cast<double>(cheapest[pos]) : 0.0;
        if (pos >= k) {
            const float leaving = cheapest[pos - k];
            window -= leaving < 0.0f ? -static_cast<double>(leaving) : 0.0;
        }
        if (pos + 1 >= k && window > widest) widest = window;
    }
    // (1 + u)^k <= 1 + 2ku while ku <= 1. Every running sum above is at most
    // the widest window, so the 2 * length double roundings add at most
    // 2 * length * 2^-53 of it; the last term covers this product.
    const double widening = 1.0 + 2.0 * static_cast<double>(k) * 0x1p-24 +
                            4.0 * static_cast<double>(length) * 0x1p-53 + 1e-12;
    return -widest * widening;
}

double TrialWorkspace::lower_bound() const {
    return window_lower_bound(cheapest_.data(), cheapest_.size(), plan_.k());
}

uint128 kernel_scratch_floats(uint64_t n, uint64_t k) {
    constexpr uint128 kLanes = 16, kBand = 8;
    return (static_cast<uint128>(k) + 1 + kBand) * kLanes + n + kLanes;
}

uint64_t trial_storage_bytes(const TrialPlan &plan) {
    if (!plan.reads_key()) return 0;
    const uint128 length = plan.tokens().size(), n = plan.n();
    const uint128 floats =
        length * (n + CostTable::kWrapPad) + length + kernel_scratch_floats(plan.n(), plan.k());
    const uint128 bytes = floats * sizeof(float);
    return bytes > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(bytes);
}

namespace {

// The statistic when the key is not read: +inf for an empty search, else the
// zero-length windows' 0 * 0.0.
float statistic_without_key(const TrialPlan &plan) {
    const bool empty = plan.n() == 0 || plan.k() == plan.tokens().size() + 1;
    return empty ? kInfinity : 0.0f;
}

}  // namespace

uint64_t run_trial(const TrialPlan &plan, TrialWorkspace *workspace, KeyStream &stream) {
    const float t = plan.test_result();
    if (!plan.reads_key()) {
        stream.advance(plan.words_per_trial());
        return statistic_without_key(plan) <= t ? 1 : 0;
    }
    // With gap cost 0 and every pairing cost at most 0 the statistic is at
    // most 0.0, so these outcomes are known before the key is looked at.
    if (std::isnan(t) || t >= 0.0f) {
        stream.advance(plan.words_per_trial());
        return t >= 0.0f ? 1 : 0;
    }
    const CostTable &costs = workspace->draw_costs(stream);
    // Below what any alignment can cost, as for a text that follows its own
    // key: no trial reaches it, and the alignments need not run.
    if (static_cast<double>(t) < workspace->lower_bound()) return 0;
    // A nonempty search has min <= t exactly when some value is <= t.
    return any_at_or_below(costs, plan.k(), 0.0f, t) ? 1 : 0;
}

float trial_statistic(const TrialPlan &plan, TrialWorkspace *workspace, KeyStream &stream) {
    if (!plan.reads_key()) {
        stream.advance(plan.words_per_trial());
        return statistic_without_key(plan);
    }
    return min_statistic(workspace->draw_costs(stream), plan.k(), 0.0f);
}

namespace {

// FNV-1a over the plan's values, 8 bytes at a time.
uint64_t fingerprint(const TrialPlan &plan) {
    uint64_t hash = 0xcbf29ce484222325u;
    const auto mix = [&hash](uint64_t value) {
        hash ^= value;
        hash *= 0x100000001b3u;
    };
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

struct LearnedEntry {
    bool used = false;
    uint64_t fingerprint = 0;
    TrialChoices choices;
};

// The choices learned for the process's last few plans, told apart by a
// 64-bit fingerprint. Two plans that collide only share what they learn,
// which changes the work of their trials, never an outcome.
class LearnedChoices {
public:
    static void recall(uint64_t fingerprint, TrialChoices *choices) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry &entry : recent_) {
            if (entry.used && entry.fingerprint == fingerprint) choices->assign(entry.choices);
        }
    }

    static void keep(uint64_t fingerprint, const TrialChoices &choices) {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry *slot = nullptr;
        for (Entry &entry : recent_) {
            if (entry.used && entry.fingerprint == fingerprint) slot = &entry;
        }
        if (!slot) {  // in place of the plan kept longest ago
            slot = &recent_[next_];
            next_ = (next_ + 1) % kKept;
        }
        slot->used = true;
        slot->fingerprint = fingerprint;
        slot->choices.assign(choices);
    }

private:
    static constexpr size_t kKept = 8;
    using Entry = LearnedEntry;
    static inline std::mutex mutex_;
    static inline Entry recent_[kKept];
    static inline size_t next_ = 0;
};

}  // namespace

struct TrialRunner::Workspace {
    std::optional<BoundedTrials> bounded;
    std::optional<TrialWorkspace> full;
};

TrialRunner::TrialRunner(const TrialPlan &plan)
    : plan_(plan),
      bounded_(active_trial_mode() == TrialMode::bounded && BoundedTrials::apply(plan)),
      fingerprint_(bounded_ ? fingerprint(plan) : 0),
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
