// Cells per second of every alignment kernel, against the literal reference as yardstick.
//
// A cell is one interior cell of one alignment: windows x n x k^2 per call.
// The yardstick is reference::detection_statistic (logf per cell, a fresh
// table per alignment, a full score table); on shapes where it would take
// long it runs on a sample of shifts of the first window, and its time is
// scaled to the whole call. The kernels run on one thread. "kernel" is the
// statistic on a filled cost table, at the benchmark's gamma and at gamma 0
// (the permutation test's, which has a cheaper cell); "call" also fills the
// table, as detect does, and the speed-up compares calls. "search" is what
// detect runs instead of the kernel where it pays: the pruned search
// (pruned_search.h), with the share of the kernel's cells and shifts it
// computed, at the benchmark's gamma and at gamma 0. Last, the generator's
// fill and gather on every path.
//
// Usage: bench_kernels [--quick] [--kernel portable|avx2|avx512]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_common.h"
#include "platform/philox_gather.h"
#include "scoring/cost_fill.h"
#include "scoring/cost_table.h"
#include "scoring/kernels.h"
#include "scoring/pruned_search.h"
#include "scoring/reference.h"
#include "scoring/statistic.h"

namespace {

using trellisk::CostTable;
using trellisk::Isa;
using trellisk::KeyMatrix;
using trellisk::TokenSequence;
using Clock = std::chrono::steady_clock;

struct Shape {
    size_t length;
    uint64_t k, n;
    uint64_t sampled_shifts;  // 0: the yardstick runs the whole call
};

constexpr size_t kVocabulary = 1000;
// The generator's calls: n = 256 rows, gathered vocab_size = 50,272 apart.
constexpr size_t kGeneratorWords = 256;
constexpr int kGatherStep = 50272;
constexpr float kGamma = 0.25f;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best time of repeated runs, at least `min_runs` of them and about `budget` seconds.
template <class F>
double best_time(F &&run, int min_runs, double budget) {
    double best = 1e300, spent = 0.0;
    for (int i = 0; i < min_runs || spent < budget; ++i) {
        const auto start = Clock::now();
        run();
        const double t = seconds_since(start);
        best = std::min(best, t);
        spent += t;
        if (i > 1000) break;
    }
    return best;
}

double yardstick_seconds(const TokenSequence &tokens, const KeyMatrix &xi, const Shape &shape,
                         float *value) {
    const size_t windows = shape.length - shape.k + 1;
    if (shape.sampled_shifts == 0) {
        const auto start = Clock::now();
        *value = trellisk::reference::detection_statistic(tokens, shape.n, shape.k, xi, kGamma);
        return seconds_since(start);
    }
    // The reference's own steps for one (window, shift): a fresh row list, then levenshtein.
    const auto start = Clock::now();
    for (uint64_t i = 0; i < shape.sampled_shifts; ++i) {
        std::vector<trellisk::reference::RowRef> rows;
        for (uint64_t l = 0; l < shape.k; ++l) {
            const size_t r = (i + l) % shape.n;
            rows.push_back({xi.row(r), xi.row_length(r)});
        }
        volatile float sink = trellisk::reference::levenshtein(tokens.data(), shape.k, rows.data(),
                                                               rows.size(), kGamma);
        (void)sink;
    }
    *value = NAN;
    return seconds_since(start) * static_cast<double>(windows * shape.n) /
           static_cast<double>(shape.sampled_shifts);
}

}  // namespace

int main(int argc, char **argv) {
    BenchOptions options;
    if (!options.parse(argc, argv)) return 2;
    const bool quick = options.quick;
    const double budget = quick ? 0.1 : 0.5;
    const Shape shapes[] = {
        {200, 200, 256, 0},
        {150, 50, 64, 0},
        {1000, 1000, 256, quick ? 2u : 16u},
    };

    std::printf(
        "tokens from a vocabulary of %zu, key entries uniform in [0, 1), gamma %g; one thread\n",
        kVocabulary, kGamma);
    std::printf("kernel: the statistic on a filled cost table; call: filling the table too\n\n");
    std::printf("%-16s %-9s %10s %10s %12s %10s %10s %9s\n", "shape (L, k, n)", "path", "kernel ms",
                "Gcells/s", "gamma 0 G/s", "call ms", "Gcells/s", "speed-up");

    std::mt19937_64 rng(1);
    bool all_agree = true;
    for (const Shape &shape : shapes) {
        TokenSequence tokens;
        KeyMatrix xi;
        random_input(rng, shape.length, shape.n, kVocabulary, tokens, xi);
        const size_t windows = shape.length - shape.k + 1;
        const double cells = static_cast<double>(windows) * static_cast<double>(shape.n) *
                             static_cast<double>(shape.k) * static_cast<double>(shape.k);

        float expected;
        double yardstick = yardstick_seconds(tokens, xi, shape, &expected);
        if (!quick)
            yardstick = std::min(yardstick, yardstick_seconds(tokens, xi, shape, &expected));
        char label[32];
        std::snprintf(label, sizeof label, "%zu, %llu, %llu", shape.length,
                      static_cast<unsigned long long>(shape.k),
                      static_cast<unsigned long long>(shape.n));
        std::printf("%-16s %-9s %10s %10s %12s %10.1f %10.3f %9s%s\n", label, "yardstick", "", "",
                    "", yardstick * 1e3, cells / yardstick * 1e-9, "1",
                    shape.sampled_shifts ? "  (sampled)" : "");

        CostTable filled(shape.length, shape.n);
        trellisk::fill_costs(filled, tokens.data(), xi);
        for (Isa kernel : trellisk::kIsas) {
            if (!trellisk::isa_supported(kernel)) continue;
            if (!options.runs(trellisk::isa_name(kernel))) continue;
            float value = 0.0f;
            const double kernel_time = best_time(
                [&] {
                    value = trellisk::min_statistic_with(filled, shape.k, kGamma, kernel,
                                                         trellisk::arithmetic_for(kGamma));
                },
                3, budget);
            const double zero_gap_time = best_time(
                [&] {
                    volatile float sink = trellisk::min_statistic_with(
                        filled, shape.k, 0.0f, kernel, trellisk::arithmetic_for(0.0f));
                    (void)sink;
                },
                3, budget);
            const double call_time = best_time(
                [&] {
                    CostTable costs(shape.length, shape.n);
                    trellisk::fill_costs(costs, tokens.data(), xi);
                    value = trellisk::min_statistic_with(costs, shape.k, kGamma, kernel,
                                                         trellisk::arithmetic_for(kGamma));
                },
                3, budget);
            if (!std::isnan(expected) && std::memcmp(&value, &expected, sizeof value) != 0) {
                std::printf("MISMATCH: %s gives %.9g, the reference %.9g\n",
                            trellisk::isa_name(kernel), value, expected);
                all_agree = false;
            }
            if (std::isnan(expected)) expected = value;  // the paths must agree with each other
            std::printf("%-16s %-9s %10.3f %10.2f %12.2f %10.3f %10.2f %9.0f\n", "",
                        trellisk::isa_name(kernel), kernel_time * 1e3, cells / kernel_time * 1e-9,
                        cells / zero_gap_time * 1e-9, call_time * 1e3, cells / call_time * 1e-9,
                        yardstick / call_time);
        }
        // detect's own path on the active kernel: the pruned search where it pays.
        const Isa active = trellisk::active_isa();
        if (!trellisk::pruned_search_pays(shape.length, shape.n, shape.k,
                                          trellisk::shifts_kernel_for(active).lanes)) {
            std::printf("%-16s %-9s (the kernel: groups do not pay here)\n", "", "search");
            continue;
        }
        for (const float gamma : {kGamma, 0.0f}) {
            trellisk::SearchCounts counts;
            float value = 0.0f;
            const double search_time = best_time(
                [&] {
                    value =
                        trellisk::pruned_statistic(filled, shape.k, gamma, active, &counts)->value;
                },
                3, budget);
            const double kernel_time = best_time(
                [&] {
                    volatile float sink = trellisk::min_statistic_with(
                        filled, shape.k, gamma, active, trellisk::arithmetic_for(gamma));
                    (void)sink;
                },
                3, budget);
            const float want = trellisk::min_statistic_with(filled, shape.k, gamma, active,
                                                            trellisk::arithmetic_for(gamma));
            if (std::memcmp(&value, &want, sizeof value) != 0) {
                std::printf("MISMATCH: the search gives %.9g, the kernel %.9g\n", value, want);
                all_agree = false;
            }
            const double shifts = static_cast<double>(windows) * static_cast<double>(shape.n);
            std::printf(
                "%-16s %-9s %10.3f ms at gamma %g: %.2fx the %s kernel's %.3f ms; swept %.1f%% "
                "of its cells, aligned %.1f%% of its shifts\n",
                "", "search", search_time * 1e3, gamma, kernel_time / search_time,
                trellisk::isa_name(active), kernel_time * 1e3,
                100.0 * static_cast<double>(counts.swept_cells) / cells,
                100.0 * static_cast<double>(counts.aligned_shifts) / shifts);
        }
    }
    // The permutation test's generator on every path: consecutive words (a
    // bounded trial's draw of one token id's n entries) and gathered ones (the
    // full trials', one word per key row, vocab_size apart).
    std::printf(
        "\nPhilox4x32-10: ns a word, %zu consecutive words a call, and %zu gathered %d apart\n",
        kGeneratorWords, kGeneratorWords, kGatherStep);
    std::vector<uint32_t> words(kGeneratorWords);
    const trellisk::PhiloxKey key{0x12345678u, 0x9abcdef0u};
    for (Isa isa : trellisk::kIsas) {
        if (!trellisk::isa_supported(isa)) continue;
        if (!options.runs(trellisk::isa_name(isa))) continue;
        const trellisk::PhiloxFill fill = trellisk::philox_fill_for(isa);
        const trellisk::PhiloxGather gather = trellisk::philox_gather_for(isa);
        trellisk::uint128 position = 0;
        const double fill_time = best_time(
            [&] {
                for (int i = 0; i < 100; ++i, position += kGeneratorWords)
                    fill(key, position, kGeneratorWords, words.data());
            },
            3, budget / 4);
        const double gather_time = best_time(
            [&] {
                for (int i = 0; i < 100; ++i, position += kGeneratorWords)
                    gather(key, position, kGatherStep, kGeneratorWords, words.data());
            },
            3, budget / 4);
        const double per_word = 1e9 / (100.0 * kGeneratorWords);
        std::printf("%-16s %-9s fill %.2f ns, gather %.2f ns\n", "", trellisk::isa_name(isa),
                    fill_time * per_word, gather_time * per_word);
    }
    return all_agree ? 0 : 1;
}
