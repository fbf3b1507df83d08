// Key draws, lazy trials against full draws and the reference, and the p-value on explicit pools.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <set>

#include "permutation/bounded_trial.h"
#include "permutation/permutation.h"
#include "permutation/trial.h"
#include "permutation/trial_runner.h"
#include "platform/key_stream.h"
#include "platform/pool.h"
#include "scoring/cost_fill.h"
#include "scoring/reference.h"
#include "scoring/statistic.h"
#include "tests/cpp/float_bits.h"

namespace trellisk {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

constexpr uint128 kOne = 1;

TEST(KeyDraw, KeyValuesAreMultiplesOfTwoToMinus24BelowOne) {
    EXPECT_EQ(key_value(0), 0.0f);
    EXPECT_EQ(key_value(0xff), 0.0f);
    EXPECT_EQ(key_value(0x100), 0x1p-24f);
    EXPECT_EQ(key_value(0xffffffff), 0.99999994f);
    KeyStream stream({1, 2}, 3);
    const KeyMatrix xi = draw_key_matrix(stream, 64, 1000);
    ASSERT_EQ(xi.values.size(), 64000u);
    std::set<float> distinct;
    for (float v : xi.values) {
        const float scaled = v * 0x1p24f;  // exact: a power of two
        ASSERT_GE(v, 0.0f);
        ASSERT_LT(scaled, 16777216.0f);
        ASSERT_EQ(scaled, std::floor(scaled));
        distinct.insert(v);
    }
    EXPECT_GT(distinct.size(), 63000u);  // 24 bits of resolution, not fewer
}

struct LazyCase {
    TokenSequence tokens;
    uint64_t n, k, vocab_size;
};

// A trial's lazily evaluated costs equal those of the whole matrix drawn
// row-major from the same stream, trial after trial, and the stream ends where
// the full draw leaves it.
TEST(LazyDraw, CostsAndStatisticEqualAFullRowMajorDraw) {
    const LazyCase cases[] = {
        {{0, 1, 2}, 1, 1, 3},
        {{4, 4, 4, 0}, 3, 2, 5},                   // repeated ids
        {{-1, 7, 2, 9, 3}, 4, 3, 8},               // negative and out-of-range ids
        {{5, 3, 5, 1, 0, 2}, 7, 6, 6},             // n > k
        {{2, 0, 1}, 2, 3, 3},                      // k > n repeats rows
        {{0, 1, 2}, 2, 2, 0},                      // empty rows: nothing pairs
        {{50271, 17, 40000, 17, 0}, 5, 4, 50272},  // a real vocabulary
        {{3, 1, 4, 1, 5, 9, 2, 6}, 300, 5, 10},    // more rows than a gather chunk
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " k=" << c.k << " V=" << c.vocab_size);
        const TrialPlan plan(c.tokens, c.n, c.k, c.vocab_size, -1.0f);
        TrialWorkspace workspace(plan);
        const uint128 start = (kOne << 64) - 5;
        KeyStream lazy({0xcafef00d, 0x8badf00d}, start);
        KeyStream full = lazy;
        for (int trial = 0; trial < 3; ++trial) {
            const KeyMatrix xi = draw_key_matrix(full, c.n, c.vocab_size);
            CostTable expected(c.tokens.size(), c.n);
            fill_costs(expected, c.tokens.data(), xi);

            KeyStream again = lazy;
            const CostTable &costs = workspace.draw_costs(lazy);
            for (size_t pos = 0; pos < c.tokens.size(); ++pos)
                for (uint64_t r = 0; r < c.n; ++r)
                    ASSERT_EQ(bits(costs.row(pos)[r]), bits(expected.row(pos)[r]))
                        << "trial " << trial << " pos " << pos << " row " << r;
            ASSERT_TRUE(lazy.position() == full.position());

            const float statistic = trial_statistic(plan, &workspace, again);
            EXPECT_EQ(bits(statistic),
                      bits(reference::detection_statistic(c.tokens, c.n, c.k, xi, 0.0f)));
            EXPECT_TRUE(again.position() == lazy.position());
        }
    }
}

// A negative id pairs with nothing in a trial, as in detect, also where the
// vocabulary has more than 2^63 ids and the id read as unsigned would lie
// inside it: the full trials' statistics and the bounded trials' outcomes
// of tokens with negative ids are those of the same tokens with -1
// (2^64 - 1, beyond any vocabulary) in their place, on the same streams.
TEST(Trial, NegativeIdsPairWithNothingInAVocabularyBeyond2To63) {
    const int64_t lowest = std::numeric_limits<int64_t>::min();
    const TokenSequence with_negative = {lowest, 5, lowest + 3, 9, 5, -(int64_t{1} << 62), 2};
    const TokenSequence with_beyond = {-1, 5, -1, 9, 5, -1, 2};
    for (const uint64_t vocab_size : {(uint64_t{1} << 63) + 1, ~uint64_t{0}}) {
        SCOPED_TRACE(testing::Message() << "vocab_size " << vocab_size);
        const TrialPlan plan(with_negative, 3, 4, vocab_size, -1.0f);
        for (size_t pos : {0, 2, 5}) EXPECT_EQ(plan.source(pos), TrialPlan::kOutside) << pos;
        EXPECT_EQ(plan.distinct(), 3u);
        const TrialPlan beyond(with_beyond, 3, 4, vocab_size, -1.0f);
        TrialWorkspace workspace(plan), beyond_workspace(beyond);
        for (uint64_t trial = 0; trial < 20; ++trial) {
            KeyStream stream({3, 4}, static_cast<uint128>(trial) << 80), again = stream;
            const float s = trial_statistic(plan, &workspace, stream);
            ASSERT_TRUE(same(s, trial_statistic(beyond, &beyond_workspace, again)));
            for (const float t : {s, std::nextafter(s, -kInf), s * 0.9f, s * 1.1f}) {
                const TrialPlan at(with_negative, 3, 4, vocab_size, t);
                const TrialPlan at_beyond(with_beyond, 3, 4, vocab_size, t);
                KeyStream bounded({3, 4}, static_cast<uint128>(trial) << 80),
                    bounded_again = bounded;
                ASSERT_EQ(BoundedTrials(at).run(bounded, Approximation{}),
                          BoundedTrials(at_beyond).run(bounded_again, Approximation{}))
                    << "t " << t;
                ASSERT_TRUE(bounded.position() == bounded_again.position());
            }
        }
    }
}

// The stream moves on by n * vocab_size words even when that exceeds 2^64.
TEST(LazyDraw, AdvancesByTheWholeMatrixIn128Bits) {
    const TokenSequence tokens = {1, 2};
    const uint64_t big = uint64_t{1} << 40;
    const struct {
        uint64_t n, k, vocab_size;
    } cases[] = {
        {big, 3, big}, {0, 1, big}, {3, 0, big}, {big, 2, big}, {~uint64_t{0}, 3, ~uint64_t{0}}};
    for (const auto &c : cases) {
        // test_result 1.0 is decided without the key, so no workspace is needed.
        const TrialPlan plan(tokens, c.n, c.k, c.vocab_size, 1.0f);
        KeyStream stream({1, 1}, 7);
        EXPECT_EQ(run_trial(plan, nullptr, stream), c.n == 0 || c.k == 3 ? 0u : 1u);
        EXPECT_TRUE(stream.position() == 7 + static_cast<uint128>(c.n) * c.vocab_size);
    }
}

// Every outcome is whether the full statistic of the same draw is at or
// below test_result, for thresholds on both sides of it and the specials.
TEST(Trial, OutcomeIsStatisticAtOrBelowTestResult) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 60; ++round) {
        const size_t length = 1 + rng() % 7;
        TokenSequence tokens(length);
        const uint64_t vocab_size = rng() % 6;
        for (auto &t : tokens) t = static_cast<int64_t>(rng() % 8) - 1;
        const uint64_t n = 1 + rng() % 5;
        const uint64_t k = 1 + rng() % length;
        const KeyStream start({static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}, rng());

        KeyStream full = start;
        const KeyMatrix xi = draw_key_matrix(full, n, vocab_size);
        const float s = reference::detection_statistic(tokens, n, k, xi, 0.0f);
        const float thresholds[] = {s,
                                    std::nextafter(s, -kInf),
                                    std::nextafter(s, kInf),
                                    kNan,
                                    kInf,
                                    -kInf,
                                    0.0f,
                                    -0.0f,
                                    -1.0f,
                                    s / 2};
        for (const float t : thresholds) {
            const TrialPlan plan(tokens, n, k, vocab_size, t);
            TrialWorkspace workspace(plan);
            KeyStream stream = start;
            EXPECT_EQ(run_trial(plan, &workspace, stream), s <= t ? 1u : 0u)
                << "s=" << s << " t=" << t;
            EXPECT_TRUE(stream.position() == full.position());
        }
    }
}

// The bound that lets a trial skip its alignments must never exceed the
// statistic. Tokens that all pair with one row (n = 1, one id, k = L) make it
// tight: the statistic is then k rounded additions of the same cost.
TEST(Trial, LowerBoundNeverExceedsTheStatistic) {
    std::mt19937_64 rng(9);
    const struct {
        size_t length;
        uint64_t n, k, vocab_size;
        bool one_id;
    } shapes[] = {{200, 1, 200, 3, true}, {64, 1, 64, 1, true},    {300, 1, 150, 2, true},
                  {12, 5, 4, 6, false},   {40, 16, 40, 30, false}, {9, 3, 9, 0, false}};
    for (const auto &shape : shapes) {
        TokenSequence tokens(shape.length);
        for (auto &t : tokens)
            t = shape.one_id ? 0 : static_cast<int64_t>(rng() % (shape.vocab_size + 2));
        const TrialPlan plan(tokens, shape.n, shape.k, shape.vocab_size, -1.0f);
        TrialWorkspace workspace(plan);
        for (int trial = 0; trial < 200; ++trial) {
            KeyStream stream({static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}, rng());
            KeyStream again = stream;
            const float s = trial_statistic(plan, &workspace, stream);
            ASSERT_GE(static_cast<double>(s), workspace.lower_bound()) << "length " << shape.length;
            // At the statistic itself the trial counts, bound or not.
            const TrialPlan at(tokens, shape.n, shape.k, shape.vocab_size, s);
            EXPECT_EQ(run_trial(at, &workspace, again), 1u);
        }
    }
}

// Far below the bound the outcome is 0 without running the alignments; just
// below the statistic it is 0 too, through them.
TEST(Trial, ThresholdsBelowEveryAlignmentCountNothing) {
    std::mt19937_64 rng(3);
    TokenSequence tokens(30);
    for (auto &t : tokens) t = static_cast<int64_t>(rng() % 50);
    for (const float t : {-1e30f, -kInf, -500.0f}) {
        const TrialPlan plan(tokens, 8, 20, 50, t);
        TrialWorkspace workspace(plan);
        KeyStream stream({1, 2}, 3);
        for (int trial = 0; trial < 20; ++trial) EXPECT_EQ(run_trial(plan, &workspace, stream), 0u);
        EXPECT_GT(workspace.lower_bound(), static_cast<double>(t));
    }
}

TEST(PermutationTest, ResultsAreCountsOverRuns) {
    WorkerPool pool(3);
    const TokenSequence tokens = {0, 1, 2, 3, 4, 5};
    for (uint64_t n_runs : {1u, 2u, 7u, 100u}) {
        const double p = permutation_test(pool, tokens, 3, 4, 6, -2.5f, n_runs);
        const double c = p * static_cast<double>(n_runs + 1) - 1.0;
        EXPECT_EQ(c, std::round(c));
        EXPECT_GE(c, 0.0);
        EXPECT_LE(c, static_cast<double>(n_runs));
    }
}

// The pieces of a call take turns with their workspaces: many pieces on 4
// threads make at most 4, one piece after another makes one, whichever path
// runs the trials.
TEST(PermutationTest, PiecesOfACallShareTheirWorkspaces) {
    std::mt19937_64 rng(5);
    TokenSequence tokens(60);
    for (auto &t : tokens) t = static_cast<int64_t>(rng() % 30);
    const TrialPlan plan(tokens, 20, 10, 30, -9.0f);
    WorkerPool pool(4);
    TrialRunner shared(plan);
    const uint64_t pieces = pool.sum(600, [&](uint64_t begin, uint64_t end) {
        shared.run(begin, end);
        return uint64_t{1};
    });
    ASSERT_GT(pieces, 4u * pool.size());
    EXPECT_GE(shared.workspaces(), 1u);
    EXPECT_LE(shared.workspaces(), pool.size());
    TrialRunner alone(plan);
    for (uint64_t begin = 0; begin < 60; begin += 6) alone.run(begin, begin + 6);
    EXPECT_EQ(alone.workspaces(), 1u);
}

// Calls of one plan in a row, as a sequential test makes them, start from
// what the calls before them learned; another plan starts afresh, even while
// every choice the process keeps has been learned.
TEST(PermutationTest, RunnersOfOnePlanStartFromWhatTheLastLearned) {
    std::mt19937_64 rng(9);
    TokenSequence tokens(40);
    for (auto &t : tokens) t = static_cast<int64_t>(rng() % 1000);
    for (int i = 0; i < 8; ++i) {
        const TrialPlan plan(tokens, 256, 30, 1000, -150.0f - static_cast<float>(i));
        TrialRunner runner(plan);
        if (!runner.choices()) GTEST_SKIP() << "the trials of this process are not bounded";
        runner.run(0, 12);
        ASSERT_GT(runner.choices()->coarse_batches.load(), 0u);
    }
    const TokenSequence same_tokens = tokens;
    const TrialPlan same(same_tokens, 256, 30, 1000, -150.0f);
    EXPECT_GT(TrialRunner(same).choices()->coarse_batches.load(), 0u);
    const TrialPlan other(same_tokens, 256, 30, 1000, -149.0f);
    EXPECT_EQ(TrialRunner(other).choices()->coarse_batches.load(), 0u);
}

// An allocation that cannot succeed reaches the caller as std::bad_alloc from
// whichever thread hit it, and the pool stays usable.
TEST(PermutationTest, UnallocatableTrialsThrowBadAllocAndThePoolRecovers) {
    const TokenSequence tokens = {1, 2, 3};
    for (unsigned threads : {1u, 4u}) {
        WorkerPool pool(threads);
        EXPECT_THROW(permutation_test(pool, tokens, uint64_t{1} << 60, 2, 10, -1.0f, 1000),
                     std::bad_alloc);
        EXPECT_THROW(permutation_test(pool, tokens, ~uint64_t{0}, 3, ~uint64_t{0}, -1.0f, 8),
                     std::bad_alloc);
        EXPECT_EQ(permutation_test(pool, tokens, 2, 2, 10, kInf, 20), 1.0);
    }
}

TEST(PermutationTest, WindowLongerThanTokensPlusOneIsALimitError) {
    WorkerPool pool(2);
    EXPECT_THROW(permutation_test(pool, {1, 2, 3}, 4, 5, 10, 0.0f, 0), LimitError);
    EXPECT_THROW(permutation_test(pool, {}, 1, 2, 10, 0.0f, 10), LimitError);
    EXPECT_THROW(permutation_test({1}, 1, ~uint64_t{0}, 10, 0.0f, 0), LimitError);
}

}  // namespace
}  // namespace trellisk
