// Every alignment kernel and both arithmetic paths against the plain reference, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "scoring/cost_fill.h"
#include "scoring/cost_table.h"
#include "scoring/kernels.h"
#include "scoring/pairing.h"
#include "scoring/reference.h"
#include "scoring/statistic.h"
#include "tests/cpp/cells.h"
#include "tests/cpp/float_bits.h"

namespace trellisk {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// NaNs of the other sign and with payloads: an operation on two NaNs keeps
// one of them, which each path may choose differently.
const float kNegativeNaN = from_bits(0xFFC00000u);
const float kPayloadNaN = from_bits(0x7FC00001u);
const float kNegativePayloadNaN = from_bits(0xFFC12345u);

// The recurrence read straight off a cost table: one full alignment table per
// (window, shift), then the row-major fold and the cell it ends at. For
// tables no key can produce (-0.0 or -inf costs, huge magnitudes).
LocatedStatistic table_oracle(const CostTable &costs, uint64_t k, float gamma) {
    const uint64_t n = costs.n();
    const size_t windows = costs.length() - k + 1;
    float result = kNaN;
    ScoreCell cell{0, 0};
    for (size_t s = 0; s < windows; ++s) {
        for (uint64_t i = 0; i < n; ++i) {
            std::vector<std::vector<float>> t(k + 1, std::vector<float>(k + 1));
            for (size_t j = 0; j <= k; ++j) t[0][j] = static_cast<float>(j) * gamma;
            for (size_t e = 1; e <= k; ++e) {
                t[e][0] = static_cast<float>(e) * gamma;
                for (size_t j = 1; j <= k; ++j) {
                    const float a = t[e - 1][j] + gamma;
                    const float b = t[e][j - 1] + gamma;
                    const float d = costs.row(s + e - 1)[(i + j - 1) % n] + t[e - 1][j - 1];
                    t[e][j] = nan_min(nan_min(a, b), d);
                }
            }
            // From NaN, the first step gives S[0][0]; the cell moves where nan_min takes t[k][k].
            if (std::isnan(result) || t[k][k] < result) cell = {s, i};
            result = nan_min(result, t[k][k]);
        }
    }
    if (std::isnan(result)) return {canonical_nan(result), std::nullopt};
    return {result, cell};
}

struct Shape {
    size_t length;
    uint64_t n, k;
};

// n below, at and above every vector width (4, 8, 16); k above n; k below,
// at and between multiples of the band heights (5 and 8 rows) and longer than
// a segment of steps (64); many windows; a single window.
const Shape kShapes[] = {
    {1, 1, 1},  {6, 1, 4},   {5, 7, 3},   {9, 8, 5},    {4, 9, 4},     {10, 15, 2}, {7, 16, 7},
    {8, 17, 6}, {6, 33, 6},  {12, 3, 12}, {20, 2, 17},  {40, 5, 3},    {70, 4, 2},  {3, 64, 3},
    {5, 65, 4}, {4, 100, 4}, {3, 129, 3}, {37, 13, 36}, {18, 31, 18},  {25, 9, 21}, {2, 257, 2},
    {8, 5, 8},  {9, 6, 9},   {16, 3, 16}, {72, 3, 70},  {131, 2, 130},
};

const float kGammas[] = {0.0f,
                         -0.0f,
                         0.5f,
                         -0.25f,
                         1.5f,
                         0.1f,
                         kInf,
                         -kInf,
                         kNaN,
                         3e38f,
                         -3e38f,
                         1e37f,
                         -1e37f,
                         2e-45f,
                         kNegativeNaN,
                         kPayloadNaN,
                         kNegativePayloadNaN};

struct Input {
    TokenSequence tokens;
    uint64_t n, k;
    KeyMatrix xi;
    float gamma;
};

// Key entries: mostly uniform in [0, 1), with the values at the edges of the
// pairing cost (NaNs, 1 and above, 0 and -0, negative, the largest below 1).
Input random_input(std::mt19937_64 &rng, const Shape &shape, float gamma, int special_rate) {
    const float specials[] = {kNaN,  kNegativeNaN, kPayloadNaN, 1.0f, 0.0f, -0.0f,
                              -1.0f, 0.99999994f,  -kInf,       kInf, 2.0f, -3e38f};
    Input in{TokenSequence(shape.length), shape.n, shape.k, KeyMatrix{}, gamma};
    const size_t vocab = 6;
    for (auto &t : in.tokens) t = static_cast<int64_t>(rng() % (vocab + 2)) - 1;
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (uint64_t r = 0; r < shape.n; ++r) {
        const size_t row_length = vocab - rng() % 3;  // some tokens lie beyond some rows
        for (size_t c = 0; c < row_length; ++c) {
            const bool special = special_rate > 0 && rng() % special_rate == 0;
            in.xi.values.push_back(special ? specials[rng() % std::size(specials)] : unit(rng));
        }
        in.xi.end_row();
    }
    return in;
}

class KernelTest : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override {
        if (!isa_supported(GetParam()))
            GTEST_SKIP() << isa_name(GetParam()) << " is not supported here";
    }

    // The statistic, its cell and the threshold search on every arithmetic
    // path, against the expected minimum and cell. Returns whether the fast
    // path applied.
    bool check(const CostTable &costs, uint64_t k, float gamma, const LocatedStatistic &expected,
               const std::string &what) {
        const float want = expected.statistic;
        for (Arithmetic arithmetic : {arithmetic_for(gamma), Arithmetic::exact}) {
            const char *path = arithmetic == Arithmetic::exact ? " exact" : " automatic";
            EXPECT_TRUE(same(min_statistic_with(costs, k, gamma, GetParam(), arithmetic), want))
                << what << path;
            const LocatedStatistic located =
                located_statistic_with(costs, k, gamma, GetParam(), arithmetic);
            EXPECT_TRUE(same(located.statistic, want)) << what << path;
            EXPECT_TRUE(same_cell(located.cell, expected.cell)) << what << path;
            const float thresholds[] = {
                want, std::nextafter(want, -kInf), std::nextafter(want, kInf), -kInf, kInf, kNaN};
            for (float threshold : thresholds) {
                const bool expected = want <= threshold;  // NaN: never
                EXPECT_EQ(any_at_or_below_with(costs, k, gamma, threshold, GetParam(), arithmetic),
                          expected)
                    << what << path << " threshold " << threshold;
            }
        }
        return fast_arithmetic_applies(gamma);
    }
};

TEST_P(KernelTest, RandomKeysMatchReference) {
    std::mt19937_64 rng(20240611);
    int fast = 0, exact = 0;
    for (const Shape &shape : kShapes) {
        for (float gamma : kGammas) {
            for (int special_rate : {0, 6}) {
                const Input in = random_input(rng, shape, gamma, special_rate);
                const LocatedStatistic want =
                    reference::located_statistic(in.tokens, in.n, in.k, in.xi, in.gamma);
                CostTable costs(in.tokens.size(), in.n);
                fill_costs(costs, in.tokens.data(), in.xi);
                const std::string what = "length " + std::to_string(shape.length) + " n " +
                                         std::to_string(shape.n) + " k " + std::to_string(shape.k) +
                                         " gamma " + std::to_string(gamma) + " specials " +
                                         std::to_string(special_rate);
                (check(costs, in.k, in.gamma, want, what) ? fast : exact)++;
            }
        }
    }
    // Both arithmetic paths were reached by the automatic choice.
    EXPECT_GT(fast, 100);
    EXPECT_GT(exact, 100);
}

// +0.0 and -0.0 compare equal, so only the order of the minima decides which
// one comes out: zero costs with gamma = +-0.0, a -0.0 border for negative
// gamma, and impossible pairings beside them.
TEST_P(KernelTest, SignedZeroTies) {
    for (const Shape &shape : kShapes) {
        for (float gamma : {0.0f, -0.0f, -1.0f}) {
            for (float entry : {0.0f, -0.0f, 1.0f}) {
                Input in{TokenSequence(shape.length, 0), shape.n, shape.k, KeyMatrix{}, gamma};
                for (size_t pos = 1; pos < shape.length; pos += 3) in.tokens[pos] = 5;  // beyond
                for (uint64_t r = 0; r < shape.n; ++r) {
                    in.xi.values.push_back(r % 4 == 1 ? 0.5f : entry);
                    in.xi.end_row();
                }
                const LocatedStatistic want =
                    reference::located_statistic(in.tokens, in.n, in.k, in.xi, gamma);
                CostTable costs(shape.length, shape.n);
                fill_costs(costs, in.tokens.data(), in.xi);
                check(costs, shape.k, gamma, want,
                      "n " + std::to_string(shape.n) + " k " + std::to_string(shape.k));
            }
        }
    }
}

// Tables filled directly, as the permutation test does, with values no key
// produces: -0.0 and -inf costs, and magnitudes whose sums overflow to +-inf
// and then meet as inf + -inf = NaN.
TEST_P(KernelTest, ArbitraryTablesMatchOracle) {
    std::mt19937_64 rng(99);
    const float specials[] = {-0.0f, 0.0f,   kInf,  -kInf, kNaN, kNegativePayloadNaN,
                              3e38f, -3e38f, 1e-40f};
    std::uniform_real_distribution<float> wide(-20.0f, 5.0f);
    struct Variant {
        int costs;  // 0: permutation-like, <= 0; 1: +-3e38; 2: +-0.0; 3: anything
        float gamma;
    };
    const Variant variants[] = {
        {0, 0.0f}, {0, -0.0f}, {1, 0.0f},         {1, -1e38f},      {1, 2e38f}, {2, -0.0f},
        {2, 0.0f}, {3, 0.25f}, {3, -0.5f},        {3, 3e38f},       {3, kInf},  {3, -kInf},
        {3, kNaN}, {0, kNaN},  {3, kNegativeNaN}, {3, kPayloadNaN},
    };
    int fast = 0, exact = 0;
    for (const Shape &shape : kShapes) {
        for (const Variant &variant : variants) {
            CostTable costs(shape.length, shape.n);
            for (size_t pos = 0; pos < shape.length; ++pos) {
                for (uint64_t r = 0; r < shape.n; ++r) {
                    float x;
                    switch (variant.costs) {
                        case 0:
                            x = -std::abs(wide(rng));
                            break;
                        case 1:
                            x = rng() % 2 ? 3e38f : -3e38f;
                            break;
                        case 2:
                            x = rng() % 3 == 0 ? 0.0f : -0.0f;
                            break;
                        default:
                            x = rng() % 4 == 0 ? specials[rng() % std::size(specials)] : wide(rng);
                            break;
                    }
                    costs.row(pos)[r] = x;
                }
            }
            costs.finish();
            const LocatedStatistic want = table_oracle(costs, shape.k, variant.gamma);
            const std::string what = "costs " + std::to_string(variant.costs) + " gamma " +
                                     std::to_string(variant.gamma) + " n " +
                                     std::to_string(shape.n) + " k " + std::to_string(shape.k);
            (check(costs, shape.k, variant.gamma, want, what) ? fast : exact)++;
        }
    }
    EXPECT_GT(fast, 40);
    EXPECT_GT(exact, 40);
}

// Through the public entry with the active kernel: a long sequence with many
// windows and a key longer than a tile.
TEST_P(KernelTest, ManyWindowsManyShifts) {
    std::mt19937_64 rng(5);
    for (const Shape shape : {Shape{300, 3, 4}, Shape{60, 150, 5}, Shape{45, 2, 45}}) {
        const Input in = random_input(rng, shape, 0.75f, 50);
        const LocatedStatistic want =
            reference::located_statistic(in.tokens, in.n, in.k, in.xi, in.gamma);
        CostTable costs(shape.length, shape.n);
        fill_costs(costs, in.tokens.data(), in.xi);
        check(costs, shape.k, in.gamma, want, "length " + std::to_string(shape.length));
    }
}

// Tokens that repeat with period 3 and rows with period 5 (n a multiple of 5):
// every value of the score table recurs three windows and five shifts later,
// so the minimum is held by several cells, and only the earliest is the one.
// The key's entries differ by row and id, so the earliest is rarely (0, 0).
TEST_P(KernelTest, TiesGoToTheEarliestCell) {
    int away_from_start = 0;
    for (uint64_t n : {5, 10, 20, 35}) {
        for (uint64_t k : {1, 2, 3, 6}) {
            for (int variant = 0; variant < 4; ++variant) {
                Input in{TokenSequence(14), n, k, KeyMatrix{}, variant % 2 ? 0.0f : 0.5f};
                for (size_t pos = 0; pos < in.tokens.size(); ++pos)
                    in.tokens[pos] = static_cast<int64_t>((pos + variant) % 3);
                for (uint64_t r = 0; r < n; ++r) {
                    for (int t = 0; t < 3; ++t)
                        in.xi.values.push_back(static_cast<float>((r * 7 + t * 3 + variant) % 5) *
                                               0.2f);
                    in.xi.end_row();
                }
                const LocatedStatistic want =
                    reference::located_statistic(in.tokens, n, k, in.xi, in.gamma);
                ASSERT_TRUE(want.cell.has_value());
                ASSERT_LT(want.cell->start, 3u);
                ASSERT_LT(want.cell->shift, 5u);
                away_from_start += want.cell->start != 0 || want.cell->shift != 0;
                CostTable costs(in.tokens.size(), n);
                fill_costs(costs, in.tokens.data(), in.xi);
                check(costs, k, in.gamma, want,
                      "n " + std::to_string(n) + " k " + std::to_string(k) + " variant " +
                          std::to_string(variant));
            }
        }
    }
    EXPECT_GT(away_from_start, 20);
}

INSTANTIATE_TEST_SUITE_P(AllPaths, KernelTest, ::testing::ValuesIn(kIsas),
                         [](const ::testing::TestParamInfo<Isa> &info) {
                             return std::string(isa_name(info.param));
                         });

// The fast path is taken exactly for finite gamma.
TEST(KernelChoice, FastArithmeticForFiniteGamma) {
    const struct {
        float gamma;
        bool applies;
    } cases[] = {{0.0f, true},   {-0.0f, true}, {3.4e38f, true}, {-3.4e38f, true},
                 {1e-45f, true}, {kInf, false}, {-kInf, false},  {kNaN, false}};
    for (const auto &c : cases) EXPECT_EQ(fast_arithmetic_applies(c.gamma), c.applies) << c.gamma;
}

// The pad after each row repeats it cyclically, also when it is many times n.
TEST(CostTableLayout, WrapColumnsRepeatTheRow) {
    for (uint64_t n : {1, 3, 16, 100, 300}) {
        CostTable costs(2, n);
        for (size_t pos = 0; pos < 2; ++pos)
            for (uint64_t r = 0; r < n; ++r) costs.row(pos)[r] = static_cast<float>(pos * 1000 + r);
        costs.finish();
        ASSERT_GE(costs.stride(), n + CostTable::kWrapPad);
        for (size_t pos = 0; pos < 2; ++pos)
            for (size_t c = 0; c < costs.stride(); ++c)
                ASSERT_EQ(costs.row(pos)[c], static_cast<float>(pos * 1000 + c % n))
                    << n << " " << c;
    }
}

}  // namespace
}  // namespace trellisk
