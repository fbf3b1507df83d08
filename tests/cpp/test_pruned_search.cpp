// The pruned search against the kernel's fold, bit for bit and cell for cell, and its margin.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "scoring/cost_fill.h"
#include "scoring/cost_table.h"
#include "scoring/kernels.h"
#include "scoring/pruned_search.h"
#include "scoring/statistic.h"
#include "scoring/sweep.h"
#include "tests/cpp/cells.h"
#include "tests/cpp/float_bits.h"

namespace trellisk {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Every (window, shift) value from the kernel itself, and the earliest cell
// of the row-major fold that holds the minimum.
StatisticCell earliest_minimum(const CostTable &costs, uint64_t k, float gamma, Isa isa) {
    const ShiftsKernel shifts = shifts_kernel_for(isa);
    const kernels::KernelArgs args = kernel_arguments(costs, k, gamma, arithmetic_for(gamma));
    std::vector<float> values(shifts.lanes);
    StatisticCell best{kInf, 0, 0};
    bool first = true;
    for (size_t s = 0; s + k <= costs.length(); ++s)
        for (uint64_t i = 0; i < costs.n(); i += shifts.lanes) {
            const kernels::ShiftsJob job{s, i};
            EXPECT_TRUE(shifts.run(args, &job, 1, values.data()));
            for (uint64_t q = 0; q < shifts.lanes && i + q < costs.n(); ++q)
                if (first || values[q] < best.value) {
                    best = {values[q], s, i + q};
                    first = false;
                }
        }
    return best;
}

struct Case {
    size_t length;
    uint64_t n, k;
    size_t vocab;
    int planted;      // windows whose tokens follow their key at some shift
    uint64_t period;  // rows repeat with this period (ties between shifts), 0 for none
};

// A key of n rows over `vocab` ids, mostly uniform in [0, 1), with negative
// entries (positive costs), entries at or above 1 (+inf) and ids beyond the
// key; in `planted` windows each token's entry at one shift near 1.
struct Input {
    TokenSequence tokens;
    KeyMatrix xi;
};

Input make_input(std::mt19937_64 &rng, const Case &c) {
    Input in;
    for (size_t pos = 0; pos < c.length; ++pos)
        in.tokens.push_back(static_cast<int64_t>(rng() % (c.vocab + 3)));
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<std::vector<float>> rows(c.n, std::vector<float>(c.vocab));
    for (auto &row : rows)
        for (float &u : row) {
            const unsigned pick = static_cast<unsigned>(rng() % 40);
            u = pick == 0 ? -3.0f : pick == 1 ? 1.0f : unit(rng);
        }
    for (int p = 0; p < c.planted; ++p) {
        const size_t window = rng() % (c.length - c.k + 1);
        const uint64_t shift = rng() % c.n;
        for (size_t e = 0; e < c.k; ++e) {
            const uint64_t t = static_cast<uint64_t>(in.tokens[window + e]);
            if (t < c.vocab && rng() % 5 != 0) rows[(shift + e) % c.n][t] = 0.999f;
        }
    }
    if (c.period != 0)
        for (uint64_t r = c.period; r < c.n; ++r) rows[r] = rows[r % c.period];
    for (const auto &row : rows) {
        in.xi.values.insert(in.xi.values.end(), row.begin(), row.end());
        in.xi.end_row();
    }
    return in;
}

// Shapes where the search runs: windows of 16 tokens up, n from 32 (and not a
// multiple of any group size) to more than k, one window or many, in one
// chunk or several (n = 600 with k = 40 takes chunks of k windows).
const Case kCases[] = {
    {16, 32, 16, 40, 0, 0},   {40, 64, 40, 200, 1, 0},   {60, 37, 20, 100, 2, 0},
    {50, 100, 50, 300, 1, 0}, {90, 70, 24, 80, 3, 0},    {33, 130, 33, 500, 0, 0},
    {45, 256, 30, 90, 1, 0},  {120, 600, 40, 60, 2, 0},  {64, 96, 64, 40, 1, 16},
    {70, 48, 17, 30, 0, 8},   {30, 200, 30, 1000, 1, 0}, {200, 41, 100, 50, 1, 0},
};

const float kGammas[] = {0.0f, -0.0f, 0.5f, 1.0f, -0.25f, 3.0f, 1e-3f, -2.0f, 0x1p20f};

// Whatever the gap cost and the key, the search gives min_statistic's bits
// from the kernel and the earliest cell of the fold that holds them: with
// one window or many, planted shifts that win by far, none, and rows that
// repeat so that several shifts tie.
TEST(PrunedSearch, GivesTheKernelsValueAndEarliestCell) {
    std::mt19937_64 rng(404);
    uint64_t searched = 0, aligned = 0, possible = 0;
    for (const Case &c : kCases) {
        for (int round = 0; round < 3; ++round) {
            const Input in = make_input(rng, c);
            CostTable costs(c.length, c.n);
            fill_costs(costs, in.tokens.data(), in.xi);
            for (const float gamma : kGammas) {
                for (const Isa isa : kIsas) {
                    if (!isa_supported(isa)) continue;
                    const std::string what =
                        std::string(isa_name(isa)) + " length " + std::to_string(c.length) + " n " +
                        std::to_string(c.n) + " k " + std::to_string(c.k) + " gamma " +
                        std::to_string(gamma) + " round " + std::to_string(round);
                    SearchCounts counts;
                    const auto cell = pruned_statistic(costs, c.k, gamma, isa, &counts);
                    ASSERT_TRUE(cell.has_value()) << what;
                    const float want =
                        min_statistic_with(costs, c.k, gamma, isa, arithmetic_for(gamma));
                    EXPECT_TRUE(same(cell->value, want)) << what;
                    const StatisticCell earliest = earliest_minimum(costs, c.k, gamma, isa);
                    EXPECT_EQ(cell->window, earliest.window) << what;
                    EXPECT_EQ(cell->shift, earliest.shift) << what;
                    // The kernel's own fold keeps the same cell.
                    const LocatedStatistic located =
                        located_statistic_with(costs, c.k, gamma, isa, arithmetic_for(gamma));
                    EXPECT_TRUE(same(located.statistic, want)) << what;
                    EXPECT_TRUE(same_cell(located.cell, ScoreCell{cell->window, cell->shift}))
                        << what;
                    if (isa == active_isa()) {
                        const LocatedStatistic chosen = located_min_statistic(costs, c.k, gamma);
                        EXPECT_TRUE(same(chosen.statistic, want)) << what;
                        EXPECT_TRUE(same_cell(chosen.cell, located.cell)) << what;
                    }
                    ++searched;
                    aligned += counts.aligned_shifts;
                    possible += (c.length - c.k + 1) * c.n;
                }
            }
        }
    }
    // The bounds did leave out groups.
    EXPECT_LT(aligned, possible / 2) << searched << " searches";
}

// Two cells tie for the minimum: shift 64 of window 0, in a group of that one
// shift whose bound is exactly its value, and shift 10 of window 1, whose
// group's bound is lower (one of its rows pairs window 1's last token better
// than any single shift can), so that the later cell is found first. The
// earlier one still wins: only groups strictly above the best so far are left
// out.
TEST(PrunedSearch, AnEarlierTieFoundLaterStillWins) {
    const uint64_t n = 65, k = 20;
    TokenSequence tokens(k + 1);
    for (size_t pos = 0; pos <= k; ++pos) tokens[pos] = static_cast<int64_t>(pos);
    std::mt19937_64 rng(406);
    std::uniform_real_distribution<float> below(0.0f, 0.99f);
    std::vector<std::vector<float>> rows(n, std::vector<float>(k + 1));
    for (auto &row : rows)
        for (float &u : row) u = below(rng);
    for (size_t e = 0; e < k; ++e) {
        rows[(64 + e) % n][static_cast<size_t>(tokens[e])] = 0.99999f;      // window 0, shift 64
        rows[(10 + e) % n][static_cast<size_t>(tokens[1 + e])] = 0.99999f;  // window 1, shift 10
    }
    rows[10 + k][static_cast<size_t>(tokens[k])] = 0.9999999f;
    KeyMatrix xi;
    for (const auto &row : rows) {
        xi.values.insert(xi.values.end(), row.begin(), row.end());
        xi.end_row();
    }
    CostTable costs(k + 1, n);
    fill_costs(costs, tokens.data(), xi);
    for (const Isa isa : kIsas) {
        if (!isa_supported(isa)) continue;
        const StatisticCell earliest = earliest_minimum(costs, k, 0.0f, isa);
        ASSERT_EQ(earliest.window, 0u);
        ASSERT_EQ(earliest.shift, 64u);
        const auto cell = pruned_statistic(costs, k, 0.0f, isa);
        ASSERT_TRUE(cell.has_value());
        EXPECT_TRUE(same(cell->value, earliest.value)) << isa_name(isa);
        EXPECT_EQ(cell->window, 0u) << isa_name(isa);
        EXPECT_EQ(cell->shift, 64u) << isa_name(isa);
    }
}

// min_statistic takes the search where it applies and the kernel elsewhere;
// costs the margin does not cover (NaN, -inf, beyond 2^20) go to the kernel.
TEST(PrunedSearch, CostsOutsideTheMarginAreLeftToTheKernel) {
    std::mt19937_64 rng(405);
    const Case c{40, 64, 40, 100, 1, 0};
    const Input in = make_input(rng, c);
    for (const float special :
         {std::numeric_limits<float>::quiet_NaN(), -kInf, 0x1p21f, -0x1p21f}) {
        CostTable costs(c.length, c.n);
        fill_costs(costs, in.tokens.data(), in.xi);
        costs.row(7)[5] = special;
        costs.finish();
        EXPECT_FALSE(pruned_statistic(costs, c.k, 0.5f, active_isa()).has_value()) << special;
        EXPECT_TRUE(same(min_statistic(costs, c.k, 0.5f),
                         min_statistic_with(costs, c.k, 0.5f, active_isa(), arithmetic_for(0.5f))))
            << special;
    }
    for (const float gamma : {kInf, -kInf, std::numeric_limits<float>::quiet_NaN(), 0x1.000002p20f})
        EXPECT_FALSE(pruned_search_sound(200, gamma)) << gamma;
    EXPECT_TRUE(pruned_search_sound(uint64_t{1} << 20, -0x1p20f));
    EXPECT_FALSE(pruned_search_sound((uint64_t{1} << 20) + 1, 0.0f));
}

// The folded group bound as the search takes it: the gap-0 sweep over the
// costs less 2 gamma, plus 2 gamma k. The margin's tightest case, found by
// search over small windows where every rounding can be made to go one way:
// two tokens whose pairings round the folded sum up and the shift's own sum
// down, by more than half the margin (one too tight by a factor of two
// fails). With no pairing at all the bound still lies above the value, by the
// shift's rounding of its gaps alone. And over many gaps, costs of either
// sign, gap costs and window lengths, the bound less the margin never goes
// above any value of its group.
TEST(GroupBoundMargin, CoversTheRoundingOfGapsAndPairings) {
    const auto values_and_bound = [](const CostTable &costs, uint64_t k, float gamma,
                                     uint64_t group, double *bound) {
        std::vector<float> diagonal(costs.length() * costs.n());
        for (size_t pos = 0; pos < costs.length(); ++pos)
            for (uint64_t r = 0; r < costs.n(); ++r)
                diagonal[diagonal_index(costs.length(), costs.n(), pos, r)] =
                    costs.row(pos)[r] - 2.0f * gamma;
        const SweepShape shape{static_cast<size_t>(k), static_cast<size_t>(group + k - 1), -1};
        *bound = static_cast<double>(
                     sweep_reference({diagonal.data(), costs.length(), costs.n()}, shape, 0, 0)) +
                 2.0 * static_cast<double>(gamma) * static_cast<double>(k);
        const ShiftsKernel shifts = shifts_kernel_for(Isa::portable);
        std::vector<float> values;
        std::vector<float> lanes(shifts.lanes);
        const kernels::KernelArgs args = kernel_arguments(costs, k, gamma, arithmetic_for(gamma));
        for (uint64_t i = 0; i < group; i += shifts.lanes) {
            const kernels::ShiftsJob job{0, i};
            EXPECT_TRUE(shifts.run(args, &job, 1, lanes.data()));
            for (uint64_t q = 0; q < shifts.lanes && i + q < group; ++q) values.push_back(lanes[q]);
        }
        return values;
    };
    const auto table = [](size_t length, uint64_t n, const std::vector<float> &c) {
        CostTable costs(length, n);
        for (size_t pos = 0; pos < length; ++pos)
            for (uint64_t r = 0; r < n; ++r) costs.row(pos)[r] = c[(pos * n + r) % c.size()];
        costs.finish();
        return costs;
    };

    {
        const float gamma = 0x1.75b898p-1f;
        const std::vector<float> c = {-0x1.1815bap-1f, -0x1.a1a9aap-1f, -0x1.dfcc06p-2f,
                                      -0x1.777934p-1f};
        double bound;
        const std::vector<float> values = values_and_bound(table(2, 2, c), 2, gamma, 1, &bound);
        const double margin = group_bound_margin(2, gamma, 0x1.a1a9aap-1f);
        EXPECT_GT(bound - values[0], margin / 2);
        EXPECT_LE(bound - margin, values[0]);
    }
    {
        const float gamma = -0x1.e3196p-2f;
        double bound;
        const std::vector<float> values =
            values_and_bound(table(16, 32, {kInf}), 16, gamma, 1, &bound);
        EXPECT_GT(bound, values[0]);
        EXPECT_LE(bound - group_bound_margin(16, gamma, 0.0f), values[0]);
    }

    std::mt19937_64 rng(407);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int round = 0; round < 800; ++round) {
        const uint64_t k = round % 4 == 0 ? 3 : round % 4 == 1 ? 16 : round % 4 == 2 ? 50 : 120;
        const uint64_t n = 40, group = 1 + rng() % 24;
        float g = std::ldexp(1.0f + unit(rng), static_cast<int>(rng() % 8) - 4);
        if (rng() % 2) g = -g;
        std::vector<float> c(k * n, kInf);
        float largest = 0.0f;
        if (round % 5 != 0) {
            for (float &x : c) {
                // Entries in [0, 1), some of them the same, some below 0 (positive costs).
                const float u = round % 5 == 1 ? 0.7f : round % 5 == 2 ? -unit(rng) : unit(rng);
                x = logf(1.0f - u);
                largest = std::max(largest, std::fabs(x));
            }
        }
        double b;
        const std::vector<float> group_values = values_and_bound(table(k, n, c), k, g, group, &b);
        const double m = group_bound_margin(k, g, largest);
        for (const float v : group_values)
            ASSERT_LE(b - m, static_cast<double>(v))
                << "k " << k << " gamma " << g << " group " << group;
    }
}

}  // namespace
}  // namespace trellisk
