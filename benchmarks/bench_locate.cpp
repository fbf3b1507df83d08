// What keeping the cell of the minimum costs: the statistic alone against the statistic and its
// cell.
//
// For each shape, each kernel runs the fold with and without the cell, the two
// taking turns run by run so that both see the same machine, and the median of
// each is compared. "search" is the path detect takes (the pruned search where
// it pays, which keeps its cell either way, else the active kernel). Small
// windows come first: there the fold's steps weigh most beside the alignments.
//
// Usage: bench_locate [--quick] [--kernel portable|avx2|avx512]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_common.h"
#include "scoring/cost_fill.h"
#include "scoring/cost_table.h"
#include "scoring/kernels.h"
#include "scoring/statistic.h"

namespace {

using trellisk::CostTable;
using trellisk::Isa;
using trellisk::KeyMatrix;
using trellisk::LocatedStatistic;
using trellisk::TokenSequence;
using Clock = std::chrono::steady_clock;

struct Shape {
    size_t length;
    uint64_t k, n;
};

constexpr size_t kVocabulary = 1000;
constexpr float kGamma = 0.25f;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Medians of `plain` and `located` run in turns for about `budget` seconds (at
// least 11 turns each), a run being enough calls to take about a millisecond.
template <class Plain, class Located>
void time_in_turns(Plain &&plain, Located &&located, double budget, double *plain_s,
                   double *located_s) {
    const auto start = Clock::now();
    plain();
    const double once = std::chrono::duration<double>(Clock::now() - start).count();
    const int calls = std::max(1, static_cast<int>(1e-3 / std::max(once, 1e-9)));
    std::vector<double> a, b;
    double spent = 0.0;
    while (a.size() < 11 || spent < budget) {
        for (int turn = 0; turn < 2; ++turn) {
            const auto t0 = Clock::now();
            for (int c = 0; c < calls; ++c) turn == 0 ? plain() : located();
            const double t = std::chrono::duration<double>(Clock::now() - t0).count();
            (turn == 0 ? a : b).push_back(t / calls);
            spent += t;
        }
        if (a.size() > 2000) break;
    }
    *plain_s = median(a);
    *located_s = median(b);
}

}  // namespace

int main(int argc, char **argv) {
    BenchOptions options;
    if (!options.parse(argc, argv)) return 2;
    const bool quick = options.quick;
    const double budget = quick ? 0.1 : 0.6;
    const Shape shapes[] = {
        {4000, 1, 1},   {4000, 2, 4},  {2000, 4, 16},   {1000, 8, 64},
        {500, 16, 256}, {150, 50, 64}, {200, 200, 256}, {1000, 64, 256},
    };

    std::printf(
        "tokens from a vocabulary of %zu, key entries uniform in [0, 1), gamma %g; one "
        "thread; medians of runs in turns\n\n",
        kVocabulary, kGamma);
    std::printf("%-18s %-9s %12s %12s %9s\n", "shape (L, k, n)", "path", "alone us", "with cell us",
                "ratio");

    std::mt19937_64 rng(1);
    bool agree = true;
    double worst = 0.0;
    for (const Shape &shape : shapes) {
        TokenSequence tokens;
        KeyMatrix xi;
        random_input(rng, shape.length, shape.n, kVocabulary, tokens, xi);
        CostTable costs(shape.length, shape.n);
        trellisk::fill_costs(costs, tokens.data(), xi);
        char label[40];
        std::snprintf(label, sizeof label, "%zu, %llu, %llu", shape.length,
                      static_cast<unsigned long long>(shape.k),
                      static_cast<unsigned long long>(shape.n));

        const auto report = [&](const char *path, double alone, double with, float a, float b) {
            if (std::memcmp(&a, &b, sizeof a) != 0) {
                std::printf("MISMATCH on %s: %.9g alone, %.9g with the cell\n", path, a, b);
                agree = false;
            }
            worst = std::max(worst, with / alone);
            std::printf("%-18s %-9s %12.2f %12.2f %9.3f\n", label, path, alone * 1e6, with * 1e6,
                        with / alone);
            label[0] = '\0';
        };

        for (Isa kernel : trellisk::kIsas) {
            if (!trellisk::isa_supported(kernel)) continue;
            if (!options.runs(trellisk::isa_name(kernel))) continue;
            const auto arithmetic = trellisk::arithmetic_for(kGamma);
            float a = 0.0f;
            LocatedStatistic b{};
            double alone, with;
            time_in_turns(
                [&] {
                    a = trellisk::min_statistic_with(costs, shape.k, kGamma, kernel, arithmetic);
                },
                [&] {
                    b = trellisk::located_statistic_with(costs, shape.k, kGamma, kernel,
                                                         arithmetic);
                },
                budget, &alone, &with);
            report(trellisk::isa_name(kernel), alone, with, a, b.statistic);
        }
        float a = 0.0f;
        LocatedStatistic b{};
        double alone, with;
        time_in_turns([&] { a = trellisk::min_statistic(costs, shape.k, kGamma); },
                      [&] { b = trellisk::located_min_statistic(costs, shape.k, kGamma); }, budget,
                      &alone, &with);
        report("search", alone, with, a, b.statistic);
    }
    std::printf("\nlargest ratio, with the cell over alone: %.3f\n", worst);
    return agree ? 0 : 1;
}
