// The corpus engine against plain loops over the same seeded trials: statistics, both tests, order,
// limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "corpus/engine.h"
#include "corpus/trial_streams.h"
#include "permutation/bounded_trial.h"
#include "permutation/trial.h"
#include "platform/philox.h"
#include "platform/pool.h"
#include "scoring/reference.h"
#include "scoring/statistic.h"
#include "tests/cpp/allocator.h"
#include "tests/cpp/corpus_support.h"

namespace trellisk {
namespace {

// Whether each of the first `count` trials of the row comes at or below t,
// one after another, by the plain reference statistic.
std::vector<bool> plain_outcomes(uint64_t seed, uint64_t row, const TokenSequence &tokens,
                                 uint64_t n, uint64_t k, uint64_t vocab_size, float t,
                                 uint64_t count) {
    std::vector<bool> outcomes;
    for (uint64_t trial = 0; trial < count; ++trial) {
        const KeyMatrix xi = layout_entries(seed, row, trial, tokens, n, vocab_size);
        outcomes.push_back(reference::detection_statistic(tokens, n, k, xi, 0.0f) <= t);
    }
    return outcomes;
}

struct Expected {
    double p;
    uint64_t trials;
};

// One trial at a time: the fixed test counts them all; the sequential one
// stops at the trial of the H-th hit.
Expected one_at_a_time(const std::vector<bool> &outcomes, std::optional<uint64_t> stop_after) {
    const uint64_t n_runs = outcomes.size();
    uint64_t hits = 0;
    for (uint64_t j = 1; j <= n_runs; ++j) {
        hits += outcomes[j - 1];
        if (stop_after && hits == *stop_after) return {double(*stop_after) / double(j), j};
    }
    return {(double(hits) + 1.0) / (double(n_runs) + 1.0), n_runs};
}

// Where the observed key comes from: random, or the entries of one trial of
// the row, so that this trial's statistic equals the observed one exactly.
enum class Observed { random, trial_zero, last_trial, highest_trial };

struct SequentialCase {
    const char *name;
    size_t length;
    uint64_t n, k, vocab_size, n_runs, stop_after;
    Observed observed;
};

// The sequential test gives what one trial at a time gives on the same
// streams: the first T trials holding H hits, p = H / T, or (hits + 1) /
// (n_runs + 1) with every trial run, however many trials are in flight and
// in whatever order they finish. Among the cases: H = 1; H = n_runs, met only
// when every trial hits (the observed key is the trial with the highest
// statistic, which all others tie or undercut); a stop at the very last
// trial (the observed key is that trial's, so it ties and is the H-th hit,
// H being every hit of the test); and trials that tie test_result.
TEST(CorpusEngineSequential, IsTheOneAtATimeRule) {
    const SequentialCase cases[] = {
        {"H = 1", 10, 5, 10, 30, 40, 1, Observed::random},
        {"H = 3, short window", 12, 4, 3, 20, 60, 3, Observed::random},
        {"H = 5", 9, 6, 9, 25, 80, 5, Observed::random},
        {"H = n_runs, every trial a hit", 8, 4, 8, 20, 25, 25, Observed::highest_trial},
        {"H = n_runs, not reached", 8, 4, 8, 20, 25, 25, Observed::random},
        {"ties: trial 1 is the observed key", 10, 5, 10, 30, 50, 4, Observed::trial_zero},
        {"stop at the very last trial", 10, 5, 10, 30, 40, 0, Observed::last_trial},
        {"H beyond n_runs", 7, 3, 7, 15, 20, 30, Observed::random},
    };
    std::mt19937_64 rng(19);
    const uint64_t seed = 0x5eed0000deadbeefu;
    for (const SequentialCase &c : cases) {
        for (int round = 0; round < 6; ++round) {
            const uint64_t row = 1000 * round + 17;
            const TokenSequence tokens = random_tokens(c.length, c.vocab_size, rng);
            Key key = Key::random(c.n, c.vocab_size, rng);
            std::vector<bool> outcomes;
            uint64_t stop_after = c.stop_after;
            if (c.observed != Observed::random) {
                uint64_t trial = 0;
                if (c.observed == Observed::last_trial) trial = c.n_runs - 1;
                if (c.observed == Observed::highest_trial) {
                    float highest = -kInfinity;
                    for (uint64_t x = 0; x < c.n_runs; ++x) {
                        const float s = reference::detection_statistic(
                            tokens, c.n, c.k,
                            layout_entries(seed, row, x, tokens, c.n, c.vocab_size), 0.0f);
                        if (s > highest) highest = s, trial = x;
                    }
                }
                key = Key::of(layout_entries(seed, row, trial, tokens, c.n, c.vocab_size),
                              c.vocab_size);
            }
            const float t = detection_statistic(tokens, c.n, c.k, key.view(), 0.0f);
            outcomes = plain_outcomes(seed, row, tokens, c.n, c.k, c.vocab_size, t, c.n_runs);
            if (c.observed == Observed::last_trial) {
                ASSERT_TRUE(outcomes.back());
                stop_after = std::count(outcomes.begin(), outcomes.end(), true);
            }
            const Expected expected = one_at_a_time(outcomes, stop_after);
            if (c.observed == Observed::last_trial) {
                ASSERT_EQ(expected.trials, c.n_runs);
            }
            if (c.observed == Observed::highest_trial) {
                ASSERT_EQ(expected.p, 1.0);
            }
            EngineSettings settings;
            settings.n = c.n;
            settings.window = c.k;
            settings.n_runs = c.n_runs;
            settings.stop_after = stop_after;
            settings.seed = seed;
            // Rows around it take the pool's other threads, and tiny steps
            // break the work anywhere.
            std::vector<TokenSequence> rows(5, tokens);
            for (double seconds : {10.0, 1e-6}) {
                const auto results =
                    score(test_pool(), key, settings, Corpus(rows), {{}, seconds, row - 2});
                ASSERT_EQ(results.size(), rows.size());
                const RowResult &r = results[2];
                ASSERT_EQ(r.index, row);
                ASSERT_EQ(r.status, RowStatus::scored);
                EXPECT_EQ(r.statistic, t);
                EXPECT_EQ(r.p_value, expected.p) << c.name << ", round " << round;
                EXPECT_EQ(r.trials, expected.trials) << c.name << ", round " << round;
            }
        }
    }
}

// The fixed test counts exactly the n_runs trials of the plain loop over the
// same streams, and reports (count + 1) / (n_runs + 1); the statistic is
// detect's, at any gap cost, also for keys of other float types.
TEST(CorpusEngineFixed, CountIsThePlainLoopsAndStatisticIsDetects) {
    std::mt19937_64 rng(23);
    const uint64_t n = 6, vocab_size = 40, n_runs = 45, seed = 77;
    std::vector<TokenSequence> rows;
    for (int i = 0; i < 12; ++i) rows.push_back(random_tokens(5 + rng() % 10, vocab_size, rng));
    const Key key = Key::random(n, vocab_size, rng);
    EngineSettings settings;
    settings.n = n;
    settings.n_runs = n_runs;
    settings.seed = seed;
    const auto results = score(test_pool(), key, settings, Corpus(rows), {{}, 10.0, 300});
    ASSERT_EQ(results.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const TokenSequence &tokens = rows[i];
        const float t = detection_statistic(tokens, n, tokens.size(), key.view(), 0.0f);
        const auto outcomes =
            plain_outcomes(seed, 300 + i, tokens, n, tokens.size(), vocab_size, t, n_runs);
        const Expected expected = one_at_a_time(outcomes, std::nullopt);
        EXPECT_EQ(results[i].index, 300 + i);
        EXPECT_EQ(results[i].statistic, t);
        EXPECT_EQ(results[i].p_value, expected.p) << "row " << i;
        EXPECT_EQ(results[i].trials, n_runs);
    }

    // The statistic alone, at gap costs of every kind and from float64 and
    // float16 keys, bit for bit.
    settings.n_runs = 0;
    std::vector<double> wide(key.values.begin(), key.values.end());
    std::vector<uint16_t> half(key.values.size());
    for (size_t i = 0; i < half.size(); ++i) half[i] = static_cast<uint16_t>(rng() & 0x3bff);
    const StridedKey keys[] = {
        key.view(),
        {reinterpret_cast<const char *>(wide.data()), n, vocab_size, 8 * vocab_size, 8,
         StridedKey::Format::Float64},
        {reinterpret_cast<const char *>(half.data()), n, vocab_size, 2, 2 * n,
         StridedKey::Format::Float16},  // column-major
    };
    for (const StridedKey &view : keys) {
        for (const float gamma : {0.0f, 0.75f, -2.5f, std::numeric_limits<float>::quiet_NaN()}) {
            settings.gamma = gamma;
            settings.window = 4;
            CorpusEngine engine(test_pool(), view, settings);
            const Corpus corpus(rows);
            engine.add(corpus.tokens(), corpus.offsets_of(0, rows.size()), 0);
            std::vector<RowResult> out;
            while (!engine.idle()) {
                engine.step(10.0);
                engine.take(out);
            }
            for (size_t i = 0; i < rows.size(); ++i) {
                if (rows[i].size() < 4) continue;
                const float expected = detection_statistic(rows[i], n, 4, view, gamma);
                EXPECT_EQ(std::isnan(out[i].statistic), std::isnan(expected));
                if (!std::isnan(expected)) {
                    EXPECT_EQ(out[i].statistic, expected);
                }
                EXPECT_EQ(out[i].p_value, 1.0);
                EXPECT_EQ(out[i].trials, 0u);
            }
        }
    }
}

// With locate, each scored row carries the cell of its statistic, the plain
// reference's cell, with the trials going on as before; a NaN statistic has
// none, and without locate no row has one.
TEST(CorpusEngineLocate, RowsCarryTheReferencesCell) {
    std::mt19937_64 rng(29);
    const uint64_t n = 5, vocab_size = 12;
    Key key = Key::random(n, vocab_size, rng);
    std::vector<TokenSequence> rows;
    for (int i = 0; i < 10; ++i) rows.push_back(random_tokens(4 + rng() % 12, vocab_size, rng));
    // A passage that follows the key from row 3 at token 2 of row 0, and rows
    // of one repeated token, where every window ties.
    for (size_t e = 0; e < 4; ++e)
        key.values[((3 + e) % n) * vocab_size + static_cast<size_t>(rows[0][2 + e])] = 0.9999f;
    rows.push_back(TokenSequence(7, 5));
    KeyMatrix xi;
    for (uint64_t r = 0; r < n; ++r) {
        for (uint64_t c = 0; c < vocab_size; ++c)
            xi.values.push_back(key.values[r * vocab_size + c]);
        xi.end_row();
    }
    for (const float gamma : {0.0f, 0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        for (const bool locate : {true, false}) {
            EngineSettings settings;
            settings.n = n;
            settings.window = 4;
            settings.gamma = gamma;
            settings.n_runs = gamma == 0.0f ? 19 : 0;
            settings.locate = locate;
            const auto results = score(test_pool(), key, settings, Corpus(rows));
            ASSERT_EQ(results.size(), rows.size());
            for (size_t i = 0; i < rows.size(); ++i) {
                const LocatedStatistic want =
                    reference::located_statistic(rows[i], n, 4, xi, gamma);
                EXPECT_EQ(std::isnan(results[i].statistic), std::isnan(want.statistic));
                EXPECT_EQ(results[i].located, locate && want.cell.has_value()) << "row " << i;
                if (results[i].located) {
                    EXPECT_EQ(results[i].start, want.cell->start) << "row " << i;
                    EXPECT_EQ(results[i].shift, want.cell->shift) << "row " << i;
                }
            }
            if (locate && gamma == 0.0f) {
                EXPECT_EQ(results[0].start, 2u);
                EXPECT_EQ(results[0].shift, 3u);
                EXPECT_EQ(results.back().start, 0u);
            }
        }
    }
}

// One seed gives the same statistics, p-values and trial counts on 1, 2 and
// all threads of the pool, in one batch or in several, in long steps or in
// steps that break the work anywhere; the same rows in another place of the
// input (other indices) get other p-values.
TEST(CorpusEngine, ResultsDependOnTheSeedAndTheRowAloneNotOnThreadsOrBatches) {
    std::mt19937_64 rng(29);
    const uint64_t n = 32, vocab_size = 500;
    const Key key = Key::random(n, vocab_size, rng);
    std::vector<TokenSequence> rows;
    for (int i = 0; i < 40; ++i) {
        TokenSequence tokens = random_tokens(40 + rng() % 30, vocab_size, rng);
        if (i % 5 == 0) {
            // Follows the key: each token the best of a few for its row.
            for (size_t pos = 0; pos < tokens.size(); ++pos) {
                int64_t best = tokens[pos];
                for (int c = 0; c < 6; ++c) {
                    const int64_t other = static_cast<int64_t>(rng() % vocab_size);
                    if (key.values[(pos % n) * vocab_size + other] >
                        key.values[(pos % n) * vocab_size + best])
                        best = other;
                }
                tokens[pos] = best;
            }
        }
        rows.push_back(tokens);
    }
    const Corpus corpus(rows);
    WorkerPool &pool = test_pool();
    for (const std::optional<uint64_t> stop_after :
         {std::optional<uint64_t>{}, std::optional<uint64_t>{4}}) {
        EngineSettings settings;
        settings.n = n;
        settings.n_runs = 99;
        settings.stop_after = stop_after;
        settings.seed = 0x123456789abcdefu;
        settings.threads = 1;
        const auto expected = score(pool, key, settings, corpus, {{}, 10.0, 5000});
        const std::vector<std::vector<size_t>> splits = {{}, {7, 30}, {1, 2, 3, 4, 5, 39}};
        for (const unsigned threads : {1u, 2u, pool.size()}) {
            for (const auto &cuts : splits) {
                for (const double seconds : {10.0, 1e-6}) {
                    settings.threads = threads;
                    const auto results = score(pool, key, settings, corpus, {cuts, seconds, 5000});
                    ASSERT_EQ(results.size(), expected.size());
                    for (size_t i = 0; i < results.size(); ++i) {
                        EXPECT_EQ(results[i].index, 5000 + i);
                        EXPECT_EQ(results[i].statistic, expected[i].statistic);
                        EXPECT_EQ(results[i].p_value, expected[i].p_value)
                            << "row " << i << ", " << threads << " threads";
                        EXPECT_EQ(results[i].trials, expected[i].trials);
                    }
                }
            }
        }
        // Rows further on in the input draw other trials.
        settings.threads = 0;
        const auto moved = score(pool, key, settings, corpus, {{}, 10.0, 6000});
        size_t differ = 0;
        for (size_t i = 0; i < moved.size(); ++i) differ += moved[i].p_value != expected[i].p_value;
        EXPECT_GT(differ, moved.size() / 4);
    }
}

// D+, the largest excess of the p-values' empirical distribution over the
// uniform one.
double excess_over_uniform(std::vector<double> p) {
    std::sort(p.begin(), p.end());
    double most = 0.0;
    for (size_t i = 0; i < p.size(); ++i)
        most = std::max(most, static_cast<double>(i + 1) / static_cast<double>(p.size()) - p[i]);
    return most;
}

// Texts that ignore their key, each with a fresh key of its own (texts that
// share a key do not give independent p-values): P(p <= a) <= a for the
// fixed and the sequential test. A valid test has P(D+ > d) <= exp(-2 N d^2)
// (Dvoretzky-Kiefer-Wolfowitz, one-sided, which holds for p-values above
// uniform too): 1e-7 at the threshold below. Every draw is seeded, so the
// check gives the same verdict on every run.
TEST(CorpusEngine, NullPValuesAreValid) {
    std::mt19937_64 rng(20240611);
    const uint64_t texts = 1500, n = 8, vocab_size = 64, n_runs = 99, stop_after = 5;
    std::vector<double> fixed, sequential;
    uint64_t stopped = 0;
    for (uint64_t i = 0; i < texts; ++i) {
        const Key key = Key::random(n, vocab_size, rng);
        const Corpus corpus({random_tokens(12, vocab_size, rng)});
        EngineSettings settings;
        settings.n = n;
        settings.n_runs = n_runs;
        settings.seed = 99;
        fixed.push_back(score(test_pool(), key, settings, corpus, {{}, 10.0, i})[0].p_value);
        settings.stop_after = stop_after;
        const RowResult r = score(test_pool(), key, settings, corpus, {{}, 10.0, i})[0];
        sequential.push_back(r.p_value);
        stopped += r.trials < n_runs;
    }
    const double threshold = std::sqrt(std::log(1e7) / (2.0 * texts));
    EXPECT_LT(excess_over_uniform(fixed), threshold);
    EXPECT_LT(excess_over_uniform(sequential), threshold);
    EXPECT_GT(stopped, texts / 2);  // the sequential test does stop early
}

// Trials whose outcome is known without a key are all counted at once, as
// one at a time would count them: a key of zeros makes the statistic 0.0,
// at or above which every trial comes, and the sequential test stops at
// trial H; a statistic of NaN (a key and a gap cost of NaN) counts none.
TEST(CorpusEngine, TestsOfKnownOutcomeAreTheOneAtATimeRule) {
    std::mt19937_64 rng(5);
    const Key zeros(4, 30);
    Key nan(4, 30);
    std::fill(nan.values.begin(), nan.values.end(), std::numeric_limits<float>::quiet_NaN());
    const Corpus corpus({random_tokens(9, 30, rng)});
    struct Case {
        const Key *key;
        std::optional<uint64_t> stop_after;
        double p;
        uint64_t trials;
    };
    const Case cases[] = {
        {&zeros, std::nullopt, 1.0, 20},
        {&zeros, 3, 1.0, 3},
        {&zeros, 25, 1.0, 20},  // H beyond n_runs: all run
        {&nan, std::nullopt, 1.0 / 21.0, 20},
        {&nan, 3, 1.0 / 21.0, 20},
    };
    for (const Case &c : cases) {
        EngineSettings settings;
        settings.n = 4;
        settings.n_runs = 20;
        settings.stop_after = c.stop_after;
        settings.gamma = c.key == &nan ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
        const auto results = score(test_pool(), *c.key, settings, corpus);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].p_value, c.p) << "H " << c.stop_after.value_or(0);
        EXPECT_EQ(results[0].trials, c.trials) << "H " << c.stop_after.value_or(0);
    }
}

// Rows that cannot be scored say why, with what the messages need, in input
// order among the scored ones; ids are read as their column holds them.
TEST(CorpusEngine, RowsThatCannotBeScoredSayWhy) {
    std::mt19937_64 rng(11);
    const Key key = Key::random(3, 10, rng);
    EngineSettings settings;
    settings.n = 3;
    settings.window = 3;
    settings.n_runs = 9;
    settings.stop_after = 2;
    const std::vector<TokenSequence> rows = {
        {1, 2, 3}, {}, {4, 10, 2}, {1, -7, 12}, {9, 9}, {0, 1, 2, 3, 4, 5, 6},
    };
    const auto results = score(test_pool(), key, settings, Corpus(rows), {{}, 10.0, 40});
    ASSERT_EQ(results.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(results[i].index, 40 + i);
    EXPECT_EQ(results[0].status, RowStatus::scored);
    EXPECT_EQ(results[1].status, RowStatus::empty);
    EXPECT_EQ(results[2].status, RowStatus::outside);
    EXPECT_EQ(results[2].position, 1u);
    EXPECT_EQ(results[2].value, 10u);
    EXPECT_TRUE(results[2].value_signed);
    EXPECT_EQ(results[3].status, RowStatus::outside);  // the first one outside
    EXPECT_EQ(results[3].position, 1u);
    EXPECT_EQ(static_cast<int64_t>(results[3].value), -7);
    EXPECT_EQ(results[4].status, RowStatus::too_short);
    EXPECT_EQ(results[4].length, 2u);
    EXPECT_EQ(results[4].k, 3u);
    EXPECT_EQ(results[5].status, RowStatus::scored);
    EXPECT_EQ(results[5].k, 3u);
    EXPECT_EQ(results[5].length, 7u);

    // An unsigned column: 2^64 - 1 is not -1.
    const std::vector<uint64_t> wide = {1, 2, ~uint64_t{0}};
    const std::vector<uint32_t> offsets = {0, 3};
    CorpusEngine engine(test_pool(), key.view(), settings);
    engine.add({reinterpret_cast<const char *>(wide.data()), 3, 8, IntColumn::Type::u64},
               {reinterpret_cast<const char *>(offsets.data()), 2, 4, IntColumn::Type::u32}, 0);
    std::vector<RowResult> out;
    while (!engine.idle()) {
        engine.step(10.0);
        engine.take(out);
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status, RowStatus::outside);
    EXPECT_EQ(out[0].value, ~uint64_t{0});
    EXPECT_FALSE(out[0].value_signed);
}

TEST(CorpusEngine, SettingsAndColumnsOutsideTheLimitsAreRefused) {
    std::mt19937_64 rng(13);
    const Key key = Key::random(3, 10, rng);
    const auto refused = [&](EngineSettings settings, const char *text) {
        try {
            CorpusEngine engine(test_pool(), key.view(), settings);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const EngineError &e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    EngineSettings settings;
    settings.n = 4;
    refused(settings, "n = 4 exceeds the key's 3 rows");
    settings.n = 3;
    settings.n_runs = kLayoutTrials + 1;
    refused(settings,
            "n_runs = 1099511627777 exceeds 2^40, the most trials a test's streams number");
    settings.n_runs = kLayoutTrials;
    settings.stop_after = 0;
    refused(settings, "stop_after must be at least 1");
    settings.stop_after.reset();

    CorpusEngine engine(test_pool(), key.view(), settings);
    const std::vector<int64_t> tokens = {1, 2, 3, 4};
    const IntColumn column{reinterpret_cast<const char *>(tokens.data()), 4, 8,
                           IntColumn::Type::i64};
    const auto add = [&](std::vector<int64_t> offsets, uint64_t first, const char *text) {
        try {
            engine.add(column,
                       {reinterpret_cast<const char *>(offsets.data()), offsets.size(), 8,
                        IntColumn::Type::i64},
                       first);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const EngineError &e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    add({}, 0, "offsets must hold at least one entry");
    add({0, 5}, 0, "offset 1 is 5, outside the 4 tokens");
    add({-1, 2}, 0, "offset 0 is -1, outside the 4 tokens");
    add({0, 3, 2}, 0, "offsets decrease: offset 2 is 2, below 3");
    add({0, 1, 2}, kLayoutRows - 1,
        "row indices reach 2^40, the most rows the trials' streams number");
    EXPECT_EQ(engine.pending(), 0u);
    engine.add(column, {reinterpret_cast<const char *>(tokens.data()), 2, 8, IntColumn::Type::i64},
               kLayoutRows - 1);  // rows 1 .. 2 of the column, the last index there is
    EXPECT_EQ(engine.pending(), 1u);
}

// An allocation that fails in a task, or while the engine takes in its
// outcome, fails that step with std::bad_alloc, and every later step of the
// engine with the same, on one thread or on several: no slot is left asleep,
// and the pool serves the next engine. Every allocation of the work fails in
// turn, until the work needs no more than are made to fail.
TEST(CorpusEngine, AFailedAllocationFailsTheStepAndEveryLaterOne) {
    std::mt19937_64 rng(17);
    const Key key = Key::random(8, 100, rng);
    std::vector<TokenSequence> rows;
    for (int i = 0; i < 6; ++i) rows.push_back(random_tokens(30, 100, rng));
    const Corpus corpus(rows);
    EngineSettings settings;
    settings.n = 8;
    settings.n_runs = 20;
    settings.stop_after = 3;
    WorkerPool &pool = test_pool();
    const auto expected = score(pool, key, settings, corpus);
    for (const unsigned threads : {1u, pool.size()}) {
        settings.threads = threads;
        int failures = 0;
        for (int failing = 1;; ++failing) {
            ASSERT_LT(failing, 100000);
            CorpusEngine engine(pool, key.view(), settings);
            engine.add(corpus.tokens(), corpus.offsets_of(0, rows.size()), 0);
            std::vector<RowResult> out;
            out.reserve(rows.size());
            bool failed = false;
            allocations_until_failure.store(failing);
            try {
                while (!engine.idle()) {
                    engine.step(10.0);
                    engine.take(out);
                }
            } catch (const std::bad_alloc &) {
                failed = true;
            }
            const bool spared = allocations_until_failure.exchange(0) > 0;
            if (failed) {
                ++failures;
                EXPECT_THROW(engine.step(10.0), std::bad_alloc);
                continue;
            }
            ASSERT_EQ(out.size(), expected.size());
            for (size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(out[i].p_value, expected[i].p_value);
                EXPECT_EQ(out[i].trials, expected[i].trials);
            }
            if (spared) break;  // the work made fewer allocations than the countdown
        }
        EXPECT_GT(failures, 10) << threads << " threads";
        // The pool serves the next engine.
        EXPECT_EQ(score(pool, key, settings, corpus)[5].p_value, expected[5].p_value);
    }
}

// The largest index and trial of the layout start the last 2^50 words of the
// stream, and consecutive trials and rows start 2^50 words apart: no two
// trials share a word. A trial fits within its range exactly up to 2^50 words.
TEST(CorpusStreams, TrialsOwnDisjointRangesOfTheStream) {
    const PhiloxKey key = seed_key(0x0123456789abcdefu);
    EXPECT_EQ(key[0], 0x89abcdefu);
    EXPECT_EQ(key[1], 0x01234567u);
    const uint128 range = kLayoutTrialWords;
    EXPECT_EQ(range, static_cast<uint128>(1) << 50);
    const uint64_t last = kLayoutRows - 1;
    EXPECT_EQ(trial_stream(key, last, kLayoutTrials - 1).position(),
              ~static_cast<uint128>(0) - range + 1);
    EXPECT_EQ(trial_stream(key, 3, 8).position() + range, trial_stream(key, 3, 9).position());
    EXPECT_EQ(trial_stream(key, 3, kLayoutTrials - 1).position() + range,
              trial_stream(key, 4, 0).position());
    EXPECT_EQ(trial_stream(key, 0, 0).position(), 0u);
    // n = 4 rounds to 4 words a row; n = 5 to 8.
    EXPECT_TRUE(fits_trial_range(uint64_t{1} << 48, 4));
    EXPECT_FALSE(fits_trial_range((uint64_t{1} << 48) + 1, 4));
    EXPECT_TRUE(fits_trial_range(uint64_t{1} << 47, 5));
    EXPECT_FALSE(fits_trial_range((uint64_t{1} << 47) + 1, 5));
    EXPECT_FALSE(fits_trial_range(~uint64_t{0}, ~uint64_t{0}));
    // A bounded trial of the engine draws the entries of the layout.
    std::mt19937_64 rng(3);
    const TokenSequence tokens = {5, 9, 5, -1, 40, 2, 9};
    const TrialPlan plan(tokens, 7, 7, 30, -1.0f);
    const KeyMatrix drawn = BoundedTrials(plan).entries(trial_stream(key, 12, 34));
    EXPECT_EQ(drawn.values, layout_entries(0x0123456789abcdefu, 12, 34, tokens, 7, 30).values);
}

}  // namespace
}  // namespace trellisk
