// The proof of the approximate costs: every entry measured on the pool, once per process.
#include "approximation.h"

#include <algorithm>
#include <atomic>

#include "platform/pool.h"
#include "scoring/approx_log.h"
#include "trial_mode.h"

namespace trellisk {

LogError measure_log_error(uint32_t first, uint32_t end) {
    constexpr uint32_t kChunk = 1024;
    uint32_t entries[kChunk];
    float costs[kChunk];
    const ApproximateCosts approximate = active_approximate_costs();
    LogError error;
    for (uint32_t j = first; j < end;) {
        const uint32_t m = end - j < kChunk ? end - j : kChunk;
        for (uint32_t i = 0; i < m; ++i) entries[i] = j + i;
        approximate(entries, m, costs);
        for (uint32_t i = 0; i < m; ++i) {
            const float library = library_cost(j + i);
            // Both are floats of similar size, so the difference is exact in double.
            const double d =
                std::fabs(static_cast<double>(costs[i]) - static_cast<double>(library));
            // NaN fails every comparison: it must not pass as a small error.
            if (!(d <= error.delta)) error.delta = std::isnan(d) ? INFINITY : d;
            if (!(costs[i] <= 0.0f && library <= 0.0f)) error.nonpositive = false;
            error.monotony.add(library);
        }
        j += m;
    }
    return error;
}

namespace {

// The proof's state: 0 not tried, 1 being measured, 2 proven, 3 failed.
std::atomic<int> proof_state{0};
double proven_delta = 0.0;  // written before proof_state becomes 2
// Whether the cheap bound may be taken (cheap_bound_holds): not before the
// proof has measured its premise.
std::atomic<bool> monotony_holds{false};
// Library logarithms the calls so far would have spared with a proof.
std::atomic<double> logarithms_spent{0.0};

// Shares of the 2^24 entries that the pool measures.
constexpr uint64_t kProofPieces = 256;

}  // namespace

Approximation approximation() {
    if (proof_state.load(std::memory_order_acquire) != 2) return {};
    return {true, proven_delta};
}

bool cheap_bound_holds() { return monotony_holds.load(std::memory_order_relaxed); }

void prepare_bounded_trials(WorkerPool &pool, const TrialPlan &plan, uint64_t n_runs) {
    if (!runs_bounded(plan)) return;
    if (proof_state.load(std::memory_order_acquire) != 0) return;
    // The library logarithms that approximate costs and the cheap bound would
    // spare this call, were no trial decided before its costs: one per
    // distinct id and row, added to those of earlier calls. The check takes
    // 2^24 of them (and as many approximations); once the calls have spent
    // that much, it pays.
    prepare_bounded_trials(pool, static_cast<double>(n_runs) * static_cast<double>(plan.n()) *
                                     static_cast<double>(plan.distinct()));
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
    monotony_holds.store(monotony.holds, std::memory_order_relaxed);
    // An approximation this far off would leave most trials within the
    // margin; the library costs serve better then.
    ok = ok && delta < 1e-3;
    proven_delta = delta;
    proof_state.store(ok ? 2 : 3, std::memory_order_release);
}

}  // namespace trellisk
