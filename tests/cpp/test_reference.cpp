// Worked values of the plain reference statistic, and the cost-table kernel against it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <random>

#include "scoring/reference.h"
#include "scoring/statistic.h"
#include "tests/cpp/cells.h"
#include "tests/cpp/float_bits.h"

namespace trellisk {
namespace {

// Checks the alignment statistic against values worked by hand, then runs a plain reference and
// the table-based kernel on the same seeded random inputs and demands matching floats and cells.
// Keys are built here row by row, and their rows may differ in length. KeyCosts is driven as a
// stream: an optional expected row count, then the rows or a whole key, then the statistic. Limit
// and memory failures are expected from that last call, not from the calls that feed it.
KeyMatrix matrix(std::initializer_list<std::initializer_list<float>> rows) {
    KeyMatrix m;
    for (auto &row : rows) {
        m.values.insert(m.values.end(), row.begin(), row.end());
        m.end_row();
    }
    return m;
}

struct Worked {
    TokenSequence tokens;
    uint64_t n, k;
    KeyMatrix xi;
    float gamma;
    // Raw float bits, so that -0.0f and 0.0f count as different and a result one rounding step off
    // fails.
    uint32_t expected;
};

// A pair costs log(1 - xi), and a token or key row left unpaired costs gamma. Tokens 0, 7, 1 meet
// rows 0, 1, 0, as the key wraps at n = 2. Two pairs give -4.6052, and skipping token 7 and the
// last row adds 0.5 twice: -3.6052.
TEST(Reference, WorkedValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A token outside the key, or a NaN entry, leaves only the two skips: 2 * gamma = 2. The seven
    // 9s make 14 skips of 0.1, and the expected bits lie one step above the float nearest 1.4
    // because the sums round on the way.
    const Worked cases[] = {
        {{0}, 1, 1, matrix({{0.5f}}), 1.0f, 0xBF317218u},
        {{5}, 1, 1, matrix({{0.5f}}), 1.0f, bits(2.0f)},
        {{0}, 1, 1, matrix({{nan}}), 1.0f, bits(2.0f)},
        {{0, 7, 1}, 2, 3, matrix({{0.9f, 0.0f}, {0.0f, 0.9f}}), 0.5f, bits(-3.6051697731018066f)},
        {{0, 0, 0}, 2, 3, matrix({{0.5f}, {0.9f}}), 1.0f, bits(-5.298316955566406f)},
        {{9, 9, 9, 9, 9, 9, 9}, 1, 7, matrix({{0.5f}}), 0.1f, 0x3FB33334u},
        {{0}, 1, 0, matrix({}), -1.0f, bits(-0.0f)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bits(reference::detection_statistic(c.tokens, c.n, c.k, c.xi, c.gamma)),
                  c.expected);
        EXPECT_EQ(bits(detection_statistic(c.tokens, c.n, c.k, c.xi, c.gamma)), c.expected);
    }
}

TEST(Reference, CostTableKernelAgreesOnRandomInputs) {
    std::mt19937_64 rng(7);
    // An entry of 1 makes log(1 - xi) minus infinity, and an infinite entry makes it NaN.
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f, 0.0f, -0.0f,
                              std::numeric_limits<float>::infinity()};
    for (int trial = 0; trial < 300; ++trial) {
        const size_t length = rng() % 9;
        // k can reach length + 1, where no window fits and the statistic is +inf.
        const uint64_t k = rng() % (length + 2);
        const uint64_t n = rng() % 5;
        TokenSequence tokens(length);
        // Tokens run from -1 to 4 and rows hold 0 to 5 entries, so a token can fall outside one
        // row and inside another.
        for (auto &t : tokens) t = static_cast<int64_t>(rng() % 6) - 1;
        KeyMatrix xi;
        // The bound is drawn again on every pass, but the key still ends with n or n + 1 rows,
        // never fewer than n.
        for (uint64_t r = 0; r < n + rng() % 2; ++r) {
            const size_t row_length = rng() % 6;
            for (size_t c = 0; c < row_length; ++c)
                xi.values.push_back(rng() % 5 == 0
                                        ? specials[rng() % 6]
                                        : std::uniform_real_distribution<float>(0, 1)(rng));
            xi.end_row();
        }
        // Two gaps of 3e38 already overflow a float to infinity.
        const float gammas[] = {0.0f,
                                -0.5f,
                                0.25f,
                                std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::quiet_NaN(),
                                3e38f};
        const float gamma = gammas[rng() % 6];
        const float want = reference::detection_statistic(tokens, n, k, xi, gamma);
        const float got = detection_statistic(tokens, n, k, xi, gamma);
        ASSERT_TRUE(same(got, want)) << "trial " << trial;
        // Where it lies: k = 0, no window and n = 0 included.
        const LocatedStatistic want_located = reference::located_statistic(tokens, n, k, xi, gamma);
        const LocatedStatistic located = located_statistic(tokens, n, k, xi, gamma);
        ASSERT_TRUE(same(located.statistic, want)) << "trial " << trial;
        ASSERT_TRUE(same_cell(located.cell, want_located.cell)) << "trial " << trial;
        // The same rows handed over one at a time, as the conversion reads
        // them, after a reported row count that may be missing or wrong.
        KeyCosts costs(tokens, n, k);
        // A draw of 0 reports nothing; 1, 2 and 3 report one row too few, the right count and one
        // too many. With no rows, a draw of 1 wraps round to the largest unsigned value.
        if (const uint64_t told = rng() % 4; told != 0) costs.expect_rows(xi.rows() + told - 2);
        for (size_t r = 0; r < xi.rows(); ++r)
            costs.add_row(xi.row_length(r), [&](uint64_t c) { return xi.at(r, c); });
        ASSERT_TRUE(same(costs.statistic(gamma), want)) << "trial " << trial;
        KeyCosts by_rows(tokens, n, k);
        for (size_t r = 0; r < xi.rows(); ++r)
            by_rows.add_row(xi.row_length(r), [&](uint64_t c) { return xi.at(r, c); });
        const LocatedStatistic from_rows = by_rows.located(gamma);
        ASSERT_TRUE(same(from_rows.statistic, want)) << "trial " << trial;
        ASSERT_TRUE(same_cell(from_rows.cell, want_located.cell)) << "trial " << trial;
    }
}

// Where the statistic lies, by hand: the shift that pairs a window, a passage
// inside a longer sequence, and the searches that have no cell or only NaN.
TEST(Located, WorkedCells) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Row 0 favours token 0 and row 1 favours token 1. Tokens 1, 0 therefore pair fully only from
    // row 1, for 2 * log(0.1) = -4.6052; from row 0 the best is one pair and two gaps, about
    // -0.3026.
    const KeyMatrix swap = matrix({{0.9f, 0.0f}, {0.0f, 0.9f}});
    struct Case {
        TokenSequence tokens;
        uint64_t n, k;
        KeyMatrix xi;
        float gamma;
        uint32_t statistic;
        // The window's first token, then the key row paired with it at shift start.
        std::optional<ScoreCell> cell;
    };
    const Case cases[] = {
        {{1, 0}, 2, 2, swap, 1.0f, bits(-4.605169773101807f), ScoreCell{0, 1}},
        {{0, 0, 0},
         2,
         3,
         matrix({{0.5f}, {0.9f}}),
         1.0f,
         bits(-5.298316955566406f),
         ScoreCell{0, 1}},
        // The passage [0, 1] at token 2, paired from row 0.
        {{5, 5, 0, 1, 5}, 2, 2, swap, 1.0f, bits(-4.605169773101807f), ScoreCell{2, 0}},
        // Every window and shift alike: the first.
        {{0, 0, 0}, 2, 1, matrix({{0.5f}, {0.5f}}), 1.0f, 0xBF317218u, ScoreCell{0, 0}},
        // k = 0: every cell is 0 * gamma.
        {{4, 4}, 3, 0, matrix({}), -1.0f, bits(-0.0f), ScoreCell{0, 0}},
        {{4, 4}, 3, 0, matrix({}), inf, bits(nan), std::nullopt},
        {{0}, 1, 1, matrix({{0.5f}}), nan, bits(nan), std::nullopt},
        {{0}, 0, 1, matrix({}), 1.0f, bits(inf), std::nullopt},
        {{0}, 1, 2, matrix({{0.5f}}), 1.0f, bits(inf), std::nullopt},
        {{}, 1, 1, matrix({{0.5f}}), 1.0f, bits(inf), std::nullopt},
    };
    for (const Case &c : cases) {
        for (const LocatedStatistic &got :
             {reference::located_statistic(c.tokens, c.n, c.k, c.xi, c.gamma),
              located_statistic(c.tokens, c.n, c.k, c.xi, c.gamma)}) {
            EXPECT_EQ(bits(got.statistic), c.statistic);
            EXPECT_TRUE(same_cell(got.cell, c.cell));
        }
    }
}

TEST(KeyCosts, FailuresWaitForTheStatisticInTheirOrder) {
    const TokenSequence tokens{0, 1, 2};
    // A table for the rows reported would not fit, and the rows are too few.
    KeyCosts too_few(tokens, uint64_t{1} << 60, 1);
    // Neither this impossible count nor the single row that follows may throw here. The shortage
    // of rows must then win over the failed allocation.
    too_few.expect_rows(size_t{1} << 62);
    too_few.add_row(1, [](uint64_t) { return 0.5f; });
    EXPECT_THROW(too_few.statistic(0.0f), LimitError);
    // Enough rows, in a key read in place, but no table of that size fits.
    const float entry = 0.5f;
    // Both strides are 0, so 2^60 rows all read the one float in entry and the key itself needs no
    // memory. Costs for that many rows would take at least 2^62 bytes.
    const StridedKey huge{reinterpret_cast<const char *>(&entry),
                          size_t{1} << 60,
                          1,
                          0,
                          0,
                          StridedKey::Format::Float32};
    KeyCosts no_memory(tokens, uint64_t{1} << 60, 1);
    no_memory.add_key(huge);
    EXPECT_THROW(no_memory.statistic(0.0f), std::bad_alloc);
    // k beyond the tokens comes first of all.
    KeyCosts window(tokens, uint64_t{1} << 60, 5);
    window.add_key(huge);
    EXPECT_THROW(window.statistic(0.0f), LimitError);
}

TEST(Limits, WindowAndRows) {
    // One past the token count is still allowed, since it just means that no window exists; 5 for
    // 3 tokens is refused.
    EXPECT_THROW(check_window_length(3, 5), LimitError);
    EXPECT_NO_THROW(check_window_length(3, 4));
    // Too few rows matter only when a window would read them. One row for n = 2 fails at k = 1,
    // while no rows at all pass at k = 0 and at k = 4 with 3 tokens.
    EXPECT_THROW(check_key_rows(3, 2, 1, 1), LimitError);
    EXPECT_NO_THROW(check_key_rows(3, 2, 0, 0));
    EXPECT_NO_THROW(check_key_rows(3, 2, 4, 0));
}

}  // namespace
}  // namespace trellisk
