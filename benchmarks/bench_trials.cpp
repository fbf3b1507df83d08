// Per-trial split of both trial paths on one thread: draws, logarithms, bounds, alignments.
//
// Reads "n k vocab_size test_result trials" and then the tokens from standard
// input, and prints one JSON object. The bounded path is timed by its own
// profile (TrialProfile); the full path by the same steps that run_trial
// takes, each timed on its own: draw_costs (draws with their logarithms), the
// logarithms alone on the same words, the window bound, and the alignments
// where the bound leaves them to run. bench_permutation.py runs it.
//
// Usage: bench_trials < workload

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "permutation/bounded_trial.h"
#include "permutation/trial.h"
#include "platform/key_stream.h"
#include "scoring/approx_log.h"
#include "scoring/pairing.h"
#include "scoring/statistic.h"

namespace {

using namespace trellisk;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Heap in use, large (mapped) blocks included.
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace

int main() {
    unsigned long long n, k, vocab_size, trials;
    float test_result;
    if (std::scanf("%llu %llu %llu %f %llu", &n, &k, &vocab_size, &test_result, &trials) != 5)
        return 2;
    TokenSequence tokens;
    long long id;
    while (std::scanf("%lld", &id) == 1) tokens.push_back(id);
    const TrialPlan plan(tokens, n, k, vocab_size, test_result);
    if (!BoundedTrials::apply(plan)) return 3;

    // The proof, on one thread here (the module spreads it over its pool).
    auto start = Clock::now();
    const LogError error = measure_log_error(0, kEntries);
    const double proof_seconds = seconds_since(start);
    const Approximation approximation{error.nonpositive, error.delta};

    // Bounded trials.
    size_t before = heap_in_use();
    std::optional<BoundedTrials> bounded(std::in_place, plan);
    const size_t bounded_bytes = heap_in_use() - before;
    KeyStream stream = KeyStream::from_entropy();
    TrialProfile profile;
    uint64_t bounded_count = 0;
    start = Clock::now();
    for (unsigned long long i = 0; i < trials; ++i)
        bounded_count += bounded->run(stream, approximation, &profile);
    const double bounded_seconds = seconds_since(start);
    bounded.reset();

    // Full trials, whole, then step by step on fresh draws.
    before = heap_in_use();
    std::optional<TrialWorkspace> workspace(std::in_place, plan);
    const size_t full_bytes = heap_in_use() - before;
    const unsigned long long full_trials = trials / 4 + 1;
    uint64_t full_count = 0;
    start = Clock::now();
    for (unsigned long long i = 0; i < full_trials; ++i)
        full_count += run_trial(plan, &*workspace, stream);
    const double full_seconds = seconds_since(start);
    double drawing = 0.0, logarithms = 0.0, bounds = 0.0, alignments = 0.0;
    std::vector<float> entries(static_cast<size_t>(n));
    volatile float sink = 0.0f;
    for (unsigned long long i = 0; i < full_trials; ++i) {
        start = Clock::now();
        const CostTable &costs = workspace->draw_costs(stream);
        drawing += seconds_since(start);
        // The logarithms of as many entries, alone.
        start = Clock::now();
        float acc = 0.0f;
        for (size_t pos = 0; pos < tokens.size(); ++pos) {
            if (plan.source(pos) != pos) continue;
            for (uint64_t r = 0; r < n; ++r)
                acc += pairing_cost_of_value(key_value(static_cast<uint32_t>(r * 2654435761u)));
        }
        sink = acc;
        const double logs = seconds_since(start);
        logarithms += logs;
        start = Clock::now();
        const bool decided = static_cast<double>(test_result) < workspace->lower_bound();
        bounds += seconds_since(start);
        if (!decided) {
            start = Clock::now();
            sink = any_at_or_below(costs, k, 0.0f, test_result) ? 1.0f : 0.0f;
            alignments += seconds_since(start);
        }
    }
    (void)sink;
    const double per = 1.0 / static_cast<double>(full_trials);
    const double each = 1.0 / static_cast<double>(trials);
    const double margin = approximation_margin(k, error.delta, test_result);

    std::printf("{\"delta\": %.9g, \"margin\": %.9g, \"proof_seconds\": %.6f,\n", error.delta,
                margin, proof_seconds);
    std::printf(
        " \"bounded\": {\"per_trial\": %.9g, \"draws\": %.9g, \"logarithms\": %.9g, \"bounds\": "
        "%.9g, \"alignments\": %.9g, \"count\": %llu, \"trials\": %llu, \"bytes\": %zu,\n"
        "   \"decided\": {\"cheap bound\": %llu, \"groups of 64\": %llu, \"groups of 16\": %llu, "
        "\"groups of 4\": %llu, \"band\": %llu, \"alignments\": %llu, \"recomputed\": %llu}},\n",
        bounded_seconds * each, profile.draws * each, profile.logarithms * each,
        profile.bounds * each, profile.alignments * each,
        static_cast<unsigned long long>(bounded_count), trials, bounded_bytes,
        static_cast<unsigned long long>(profile.decided[TrialProfile::kCheap]),
        static_cast<unsigned long long>(profile.decided[TrialProfile::kGroups64]),
        static_cast<unsigned long long>(profile.decided[TrialProfile::kGroups16]),
        static_cast<unsigned long long>(profile.decided[TrialProfile::kGroups4]),
        static_cast<unsigned long long>(profile.decided[TrialProfile::kBand]),
        static_cast<unsigned long long>(profile.decided[TrialProfile::kExact]),
        static_cast<unsigned long long>(profile.decided[TrialProfile::kRecomputed]));
    std::printf(
        " \"full\": {\"per_trial\": %.9g, \"draws\": %.9g, \"logarithms\": %.9g, \"bounds\": "
        "%.9g, \"alignments\": %.9g, \"count\": %llu, \"trials\": %llu, \"bytes\": %zu}}\n",
        full_seconds * per, (drawing - logarithms) * per, logarithms * per, bounds * per,
        alignments * per, static_cast<unsigned long long>(full_count), full_trials, full_bytes);
    return 0;
}
