// One sequence looked at closely: the traced alignment adds up to the statistic, each window's
// minimum is the reference's, null statistics are the trials the engine's test counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "corpus/inspect.h"
#include "scoring/cost_fill.h"
#include "scoring/pairing.h"
#include "scoring/reference.h"
#include "scoring/statistic.h"
#include "tests/cpp/corpus_support.h"
#include "tests/cpp/float_bits.h"

namespace trellisk {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

KeyMatrix matrix_of(const Key &key) {
    KeyMatrix xi;
    for (uint64_t r = 0; r < key.rows; ++r) {
        for (uint64_t c = 0; c < key.columns; ++c)
            xi.values.push_back(key.values[r * key.columns + c]);
        xi.end_row();
    }
    return xi;
}

// The steps are an alignment of the cell's window with its row list, each
// pairing at the key's own cost, and their totals are what adding them up in
// single precision gives: the border's run of gaps as products e * gamma,
// then one rounded addition a step. The last total is `want`.
void check_steps(const std::vector<AlignmentStep> &steps, const TokenSequence &tokens,
                 const KeyMatrix &xi, uint64_t n, uint64_t k, float gamma, ScoreCell cell,
                 float want, const std::string &what) {
    ASSERT_FALSE(steps.empty()) << what;
    uint64_t e = 0, j = 0;  // tokens and rows used so far
    bool border = true;
    size_t run = 0;
    float total = 0.0f * gamma;
    for (const AlignmentStep &step : steps) {
        const bool on_border = border && (step.kind == steps[0].kind) &&
                               step.kind != AlignmentStep::Kind::pair && (e == 0 || j == 0);
        if (step.kind != AlignmentStep::Kind::row_gap) {
            ASSERT_EQ(step.position, cell.start + e) << what;
            ++e;
        }
        if (step.kind != AlignmentStep::Kind::token_gap) {
            ASSERT_EQ(step.row, (cell.shift + j) % n) << what;
            ++j;
        }
        if (step.kind == AlignmentStep::Kind::pair) {
            const float cost =
                pairing_cost(tokens[step.position], xi.row(step.row), xi.row_length(step.row));
            ASSERT_TRUE(same(step.cost, cost)) << what;
        } else {
            ASSERT_TRUE(same(step.cost, gamma)) << what;
        }
        if (on_border) {
            total = static_cast<float>(++run) * gamma;
        } else {
            border = false;
            total = total + step.cost;
        }
        ASSERT_TRUE(same(step.total, total)) << what;
    }
    EXPECT_EQ(e, k) << what;
    EXPECT_EQ(j, k) << what;
    EXPECT_TRUE(same(steps.back().total, want)) << what;
}

// The kinds of the steps that trace the alignment, back to front, from the
// whole table: at each cell the first of A, B and D that equals it (the
// first smallest, as the recurrence keeps it), then the border's gaps.
std::vector<AlignmentStep::Kind> traced(const TokenSequence &tokens, const KeyMatrix &xi,
                                        uint64_t n, uint64_t k, float gamma, ScoreCell cell) {
    using Kind = AlignmentStep::Kind;
    std::vector<std::vector<float>> t(k + 1, std::vector<float>(k + 1));
    const auto cost = [&](uint64_t e, uint64_t j) {
        const size_t r = (cell.shift + j - 1) % n;
        return pairing_cost(tokens[cell.start + e - 1], xi.row(r), xi.row_length(r));
    };
    for (uint64_t j = 0; j <= k; ++j) t[0][j] = static_cast<float>(j) * gamma;
    for (uint64_t e = 1; e <= k; ++e) {
        t[e][0] = static_cast<float>(e) * gamma;
        for (uint64_t j = 1; j <= k; ++j)
            t[e][j] = nan_min(nan_min(t[e - 1][j] + gamma, t[e][j - 1] + gamma),
                              cost(e, j) + t[e - 1][j - 1]);
    }
    std::vector<Kind> kinds;
    uint64_t e = k, j = k;
    while (e > 0 && j > 0) {
        if (t[e - 1][j] + gamma == t[e][j]) {
            kinds.push_back(Kind::token_gap);
            --e;
        } else if (t[e][j - 1] + gamma == t[e][j]) {
            kinds.push_back(Kind::row_gap);
            --j;
        } else {
            kinds.push_back(Kind::pair);
            --e;
            --j;
        }
    }
    kinds.insert(kinds.end(), e, Kind::token_gap);
    kinds.insert(kinds.end(), j, Kind::row_gap);
    return kinds;
}

// Random keys and tokens (ids beyond short rows, NaN and 1.0 entries), every
// kind of gap cost: the best cell's alignment is the one the recurrence
// chose, and adds up to the statistic.
TEST(CorpusInspect, TheAlignmentAddsUpToTheStatistic) {
    std::mt19937_64 rng(31);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), 1.0f, 0.0f, -1.0f,
                              0.99999994f};
    int border_runs = 0;
    for (int round = 0; round < 320; ++round) {
        // Short windows mostly, and some long ones, traced a segment of rows at a time.
        const bool long_window = round >= 300;
        const uint64_t n = 1 + rng() % 9, length = long_window ? 100 + rng() % 60 : 1 + rng() % 14;
        const uint64_t k = long_window ? length - rng() % 20 : 1 + rng() % length;
        TokenSequence tokens(length);
        for (auto &t : tokens) t = static_cast<int64_t>(rng() % 8);
        KeyMatrix xi;
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (uint64_t r = 0; r < n; ++r) {
            for (size_t c = 0; c < 7 - rng() % 3; ++c)
                xi.values.push_back(rng() % 8 == 0 ? specials[rng() % 5] : unit(rng));
            xi.end_row();
        }
        const float gammas[] = {0.0f, -0.0f, 0.1f, 0.5f, -0.25f, 2.0f, 1e-3f, 3e37f};
        const float gamma = gammas[rng() % 8];
        const LocatedStatistic want = reference::located_statistic(tokens, n, k, xi, gamma);
        ASSERT_TRUE(want.cell.has_value());
        CostTable costs(length, n);
        fill_costs(costs, tokens.data(), xi);
        const std::vector<AlignmentStep> steps = best_alignment(costs, k, gamma, *want.cell);
        const std::string what = "round " + std::to_string(round);
        check_steps(steps, tokens, xi, n, k, gamma, *want.cell, want.statistic, what);
        std::vector<AlignmentStep::Kind> kinds;
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) kinds.push_back(it->kind);
        EXPECT_TRUE(kinds == traced(tokens, xi, n, k, gamma, *want.cell)) << what;
        border_runs += steps.size() > 1 && steps[0].kind != AlignmentStep::Kind::pair &&
                       steps[1].kind == steps[0].kind;
    }
    EXPECT_GT(border_runs, 10);
}

// Where the border's product is what counts: seven tokens beyond the only
// row at gamma 0.1 cost 1.4000000953674316, which neither 14 * gamma nor
// fourteen additions of gamma give; the steps' totals give it exactly.
TEST(CorpusInspect, TheBordersGapsCountAsOneProduct) {
    const TokenSequence tokens(7, 9);
    KeyMatrix xi;
    xi.values.push_back(0.5f);
    xi.end_row();
    const float gamma = 0.1f;
    CostTable costs(7, 1);
    fill_costs(costs, tokens.data(), xi);
    const float statistic = min_statistic(costs, 7, gamma);
    ASSERT_EQ(bits(statistic), 0x3FB33334u);
    const std::vector<AlignmentStep> steps = best_alignment(costs, 7, gamma, {0, 0});
    ASSERT_EQ(steps.size(), 14u);
    check_steps(steps, tokens, xi, 1, 7, gamma, {0, 0}, statistic, "beyond");
    float added = 0.0f;
    for (const AlignmentStep &step : steps) added = added + step.cost;
    EXPECT_NE(bits(added), bits(statistic));
}

// Each window's statistic is the reference's over that window alone, and
// their minimum is the statistic.
TEST(CorpusInspect, WindowStatisticsAreEachWindowsMinimum) {
    std::mt19937_64 rng(37);
    for (const uint64_t n : {1, 3, 8, 21}) {
        for (const uint64_t k : {1, 4, 9}) {
            const Key key = Key::random(n, 10, rng);
            const KeyMatrix xi = matrix_of(key);
            const TokenSequence tokens = random_tokens(30, 10, rng);
            for (const float gamma : {0.0f, 0.5f, kInf, std::numeric_limits<float>::quiet_NaN()}) {
                CostTable costs(tokens.size(), n);
                fill_costs(costs, tokens.data(), xi);
                const std::vector<float> windows = window_statistics(costs, k, gamma);
                ASSERT_EQ(windows.size(), tokens.size() - k + 1);
                float least = __builtin_nanf("");
                for (size_t s = 0; s < windows.size(); ++s) {
                    const TokenSequence window(tokens.begin() + s, tokens.begin() + s + k);
                    EXPECT_TRUE(
                        same(windows[s], reference::detection_statistic(window, n, k, xi, gamma)))
                        << "n " << n << " k " << k << " window " << s;
                    least = nan_min(least, windows[s]);
                }
                EXPECT_TRUE(same(canonical_nan(least), min_statistic(costs, k, gamma)));
            }
        }
    }
}

// Trial t's null statistic is the reference statistic of the entries the
// stream layout gives trial t of that row, and at gamma 0 those at or below
// the row's statistic are the hits of the engine's fixed test with that seed.
TEST(CorpusInspect, NullStatisticsAreTheTrialsOfTheTest) {
    std::mt19937_64 rng(41);
    const uint64_t n = 6, vocab_size = 30, seed = 1234, row = 77, trials = 60;
    const Key key = Key::random(n, vocab_size, rng);
    TokenSequence tokens = random_tokens(14, vocab_size, rng);
    tokens[5] = tokens[2];  // a repeated id reads the same entries
    const std::vector<float> nulls =
        null_statistics(test_pool(), tokens, n, 9, vocab_size, 0.0f, seed, row, trials, 0);
    ASSERT_EQ(nulls.size(), trials);
    for (uint64_t t = 0; t < 5; ++t) {
        const KeyMatrix xi = layout_entries(seed, row, t, tokens, n, vocab_size);
        EXPECT_TRUE(same(nulls[t], reference::detection_statistic(tokens, n, 9, xi, 0.0f))) << t;
    }
    EXPECT_EQ(nulls,
              null_statistics(test_pool(), tokens, n, 9, vocab_size, 0.0f, seed, row, trials, 1));
    EXPECT_NE(nulls, null_statistics(test_pool(), tokens, n, 9, vocab_size, 0.0f, seed, row + 1,
                                     trials, 0));

    const float statistic = detection_statistic(tokens, n, 9, key.view(), 0.0f);
    uint64_t hits = 0;
    for (const float v : nulls) hits += v <= statistic;
    EngineSettings settings;
    settings.n = n;
    settings.window = 9;
    settings.n_runs = trials;
    settings.seed = seed;
    const std::vector<RowResult> scored =
        score(test_pool(), key, settings, Corpus({tokens}), {{}, 10.0, row});
    ASSERT_EQ(scored.size(), 1u);
    EXPECT_EQ(scored[0].p_value, (static_cast<double>(hits) + 1.0) / (trials + 1.0));
}

// All of it under an engine's settings, and the sequences it turns down.
TEST(CorpusInspect, InspectionOfOneSequence) {
    std::mt19937_64 rng(43);
    const uint64_t n = 4, vocab_size = 12;
    const Key key = Key::random(n, vocab_size, rng);
    const KeyMatrix xi = matrix_of(key);
    const TokenSequence tokens = random_tokens(20, vocab_size, rng);
    EngineSettings settings;
    settings.n = n;
    settings.window = 5;
    settings.gamma = 0.25f;
    settings.seed = 9;
    const Inspection seen = inspect_sequence(test_pool(), key.view(), settings, tokens, 3, 7, true);
    const LocatedStatistic want = reference::located_statistic(tokens, n, 5, xi, 0.25f);
    EXPECT_TRUE(same(seen.located.statistic, want.statistic));
    ASSERT_TRUE(seen.located.cell.has_value());
    EXPECT_EQ(*seen.located.cell, *want.cell);
    EXPECT_TRUE(same(seen.steps.back().total, want.statistic));
    EXPECT_EQ(seen.window_statistics.size(), 16u);
    EXPECT_TRUE(same(seen.window_statistics[want.cell->start], want.statistic));
    EXPECT_EQ(seen.null_statistics,
              null_statistics(test_pool(), tokens, n, 5, vocab_size, 0.25f, 9, 3, 7, 0));
    const Inspection bare =
        inspect_sequence(test_pool(), key.view(), settings, tokens, 3, 0, false);
    EXPECT_TRUE(bare.window_statistics.empty() && bare.null_statistics.empty());

    // A NaN statistic has no cell, and so no alignment.
    settings.gamma = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(
        inspect_sequence(test_pool(), key.view(), settings, tokens, 0, 0, false).steps.empty());
    settings.gamma = 0.0f;
    EXPECT_THROW(inspect_sequence(test_pool(), key.view(), settings, {}, 0, 0, false), EngineError);
    EXPECT_THROW(inspect_sequence(test_pool(), key.view(), settings, {1, 12, 3, 4, 5}, 0, 0, false),
                 EngineError);
    EXPECT_THROW(inspect_sequence(test_pool(), key.view(), settings, {1, 2, 3}, 0, 0, false),
                 EngineError);
}

}  // namespace
}  // namespace trellisk
