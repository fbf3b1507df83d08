// Bounded trials against the full computation on the same entries, and how they draw them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "permutation/bounded_trial.h"
#include "permutation/bounds.h"
#include "permutation/trial.h"
#include "permutation/trial_mode.h"
#include "platform/key_stream.h"
#include "platform/pool.h"
#include "scoring/approx_log.h"
#include "scoring/statistic.h"
#include "tests/cpp/allocator.h"

namespace trellisk {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The approximation as this process proves it, on the pool, once for all
// tests; the proof also measures the cheap bound's premise.
const Approximation &proven() {
    static const Approximation a = [] {
        const TokenSequence tokens = {0};
        const TrialPlan plan(tokens, 1, 1, 1, -1.0f);
        prepare_bounded_trials(process_pool(), plan, uint64_t{1} << 25);
        return approximation();
    }();
    return a;
}

struct Shape {
    size_t length;
    uint64_t n, k, vocab_size;
    int rounds;
    ChunkBudget budget;  // tiny budgets make many chunks and batches of few windows
};

constexpr ChunkBudget kTiny{1, 1};

// Test results on both sides of a statistic: at it, one float step either
// side, just beyond the margin, and far off.
std::vector<float> thresholds_around(float s) {
    return {s,
            std::nextafter(s, -kInf),
            std::nextafter(s, kInf),
            s * (1.0f + 1e-4f),
            s * (1.0f - 1e-4f),
            s * 1.1f,
            s * 0.9f,
            s * 3.0f,
            -1e-30f};
}

// Many random trials and shapes: whatever decides a trial, its outcome is
// whether the full computation on the entries it drew (library costs, every
// alignment) is at or below test_result, with library and with approximate
// costs, after a trial on other entries; and every stage decides some of
// them. The shapes take both layouts
// (windows shorter than BoundedTrials::kRowsBelow by rows), each with and
// without every id's costs or entries kept, in one chunk or in many (the
// smallest budgets give chunks of min(windows, k) windows, the last one
// partial, and batches of one window), among them many windows of a short
// window with few distinct ids, and windows as long as the text over one key
// row, where the cheap bound of the one window is within its widening of the
// statistic itself.
TEST(BoundedTrial, OutcomeIsTheFullComputationsOnTheSameEntries) {
    std::mt19937_64 rng(31);
    const Shape shapes[] = {
        {1, 1, 1, 3, 40, {}},       {5, 3, 2, 4, 40, {}},       {12, 7, 12, 6, 40, {}},
        {30, 70, 30, 40, 40, {}},   {40, 130, 36, 50, 40, {}},  {64, 20, 50, 30, 40, {}},
        {50, 200, 40, 8, 40, {}},   {90, 66, 70, 200, 40, {}},  {17, 64, 17, 17, 40, {}},
        {61, 9, 3, 12, 40, kTiny},  {75, 40, 5, 60, 20, kTiny}, {120, 21, 17, 100, 8, kTiny},
        {80, 48, 32, 60, 6, kTiny}, {90, 33, 8, 40, 20, kTiny}, {70, 12, 7, 30, 20, kTiny},
        {33, 5, 20, 10, 40, kTiny}, {1500, 150, 2, 40, 3, {}},  {40, 1, 40, 50, 40, {}},
        {6, 1, 6, 5, 40, {}},
    };
    TrialProfile profile;
    uint64_t checked = 0;
    std::set<std::tuple<bool, bool, bool>> geometries;  // by rows, kept, in chunks
    // Trials rebound from plan to plan, one per budget, as a thread takes up
    // one sequence's trials after another's: they must decide as new ones do.
    std::optional<BoundedTrials> rebound[2];
    TrialChoices rebound_choices[2];  // a copy of the trials' choices, for each plan
    for (const Shape &shape : shapes) {
        for (int round = 0; round < shape.rounds; ++round) {
            TokenSequence tokens(shape.length);
            for (auto &t : tokens)
                t = static_cast<int64_t>(rng() % (shape.vocab_size + 1)) - (rng() % 9 == 0);
            const KeyStream start({static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())},
                                  (static_cast<uint128>(rng()) << 64) | rng());
            const TrialPlan probe(tokens, shape.n, shape.k, shape.vocab_size, -1.0f);
            if (!probe.reads_key()) continue;
            const KeyMatrix xi = BoundedTrials(probe).entries(start);
            const float s = detection_statistic(tokens, shape.n, shape.k, xi, 0.0f);
            for (const float t : thresholds_around(s)) {
                const TrialPlan plan(tokens, shape.n, shape.k, shape.vocab_size, t);
                if (!BoundedTrials::apply(plan)) continue;  // t >= 0: known without the key
                // Choices of its own, and choices that found the cheap bound
                // not to pay, so that costs are made per id as ids are drawn.
                TrialChoices choices;
                choices.cheap_chunks = round % 2 == 0 ? 0 : 1000;
                BoundedTrials trials(plan, shape.budget, &choices);
                const auto &g = trials.geometry();
                geometries.insert({g.by_rows, g.kept, g.chunk_windows < g.windows});
                // A trial on other entries first: nothing of it may carry over.
                KeyStream other({static_cast<uint32_t>(rng()), 1}, rng());
                trials.run(other, proven());
                // The stream moves past the words a trial drew, which the
                // choices decide: the rebound trials learn from a copy of them.
                const int which = shape.budget.table_bytes == 1;
                std::optional<BoundedTrials> &reused = rebound[which];
                rebound_choices[which].assign(choices);
                if (reused) {
                    reused->rebind(plan, &rebound_choices[which]);
                } else {
                    reused.emplace(plan, shape.budget, &rebound_choices[which]);
                }
                for (const Approximation &costs : {Approximation{}, proven()}) {
                    KeyStream stream = start;
                    ASSERT_EQ(trials.run(stream, costs, &profile), s <= t ? 1u : 0u)
                        << "length " << shape.length << " n " << shape.n << " k " << shape.k
                        << " s " << s << " t " << t << (costs.proven ? " approximate" : " library")
                        << (round % 2 ? ", costs by id" : "");
                    KeyStream again = start;
                    ASSERT_EQ(reused->run(again, costs), s <= t ? 1u : 0u)
                        << "rebound: length " << shape.length << " n " << shape.n << " k "
                        << shape.k << " s " << s << " t " << t;
                    ASSERT_EQ(again.position(), stream.position());
                    ++checked;
                }
            }
        }
    }
    EXPECT_EQ(profile.trials, checked);
    EXPECT_TRUE(geometries.count({false, true, false})) << "by diagonal, kept, in one chunk";
    for (const bool by_rows : {false, true})
        for (const bool kept : {false, true})
            EXPECT_TRUE(geometries.count({by_rows, kept, true}))
                << (by_rows ? "by rows" : "by diagonal") << (kept ? ", kept" : "") << ", in chunks";
    for (int stage = 0; stage < TrialProfile::kStages; ++stage)
        EXPECT_GT(profile.decided[stage], 0u) << "stage " << stage << " never decided a trial";
}

// What one run of the alignment kernel holds on this CPU, over n rows and
// windows of k: its scratch rows.
int64_t kernel_scratch_here(uint64_t n, uint64_t k) {
    CostTable costs(static_cast<size_t>(k), n);
    for (size_t pos = 0; pos < k; ++pos)
        for (uint64_t r = 0; r < n; ++r) costs.row(pos)[r] = -1.0f;
    costs.finish();
    const AllocationCount count;
    first_at_or_below(costs, 0, static_cast<size_t>(k), k, 0.0f, -1e30f);
    return count.peak();
}

// What a thread's trials hold is storage_bytes to the byte, as the test
// binary's operator new counts it, through trials that leave many groups open
// and that recompute chunks; on shapes where each array is large in one of
// them: many windows of a short window with few distinct ids (the chunk's
// costs and each id's kept costs, by rows), a longer window over many key
// rows (the costs by diagonal and the lists of a batch's groups), entries
// kept by diagonal, many positions over few rows, and many distinct ids. The
// kernel's scratch is counted for the widest kernel, so by rows a CPU with a
// narrower one holds that much less. A trial in chunks also holds far less
// than the full computation's, which is trial_storage_bytes to the byte in
// the same way.
TEST(BoundedTrial, StorageBytesAreWhatTheTrialsHold) {
    struct Case {
        size_t length, ids;
        uint64_t n, k;
        float test_result;
        bool by_rows, kept;
        ChunkBudget budget;
    };
    const Case cases[] = {{10'000, 50, 3'400, 2, -1.0f, true, true, {}},
                          {300, 300, 3'400, 16, -48.0f, false, false, {}},
                          {20'000, 40, 64, 16, -40.0f, false, true, {}},
                          {10'000, 1'000, 5, 16, -30.0f, false, true, {}},
                          {200, 150, 256, 200, -300.0f, false, true, {}},
                          {200, 200, 256, 4, -20.0f, true, false, {}},
                          {3'000, 300, 40, 9, -25.0f, false, true, {1, 1}}};
    const Approximation library{}, approximate = proven();  // proven before anything is counted
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << ", n " << c.n << ", k " << c.k);
        TokenSequence tokens(c.length);
        for (size_t i = 0; i < c.length; ++i) tokens[i] = static_cast<int64_t>(i % c.ids);
        const TrialPlan plan(tokens, c.n, c.k, 50'272, c.test_result);
        const uint64_t bytes = BoundedTrials::storage_bytes(plan, c.budget);
        const int64_t narrower = c.by_rows ? static_cast<int64_t>(kernel_scratch_bytes(c.n, c.k)) -
                                                 kernel_scratch_here(c.n, c.k)
                                           : 0;
        ASSERT_GE(narrower, 0);
        TrialChoices choices;
        {
            const AllocationCount count;
            BoundedTrials trials(plan, c.budget, &choices);
            EXPECT_EQ(trials.geometry().by_rows, c.by_rows);
            EXPECT_EQ(trials.geometry().kept, c.kept);
            KeyStream stream({7, 8}, 0);
            for (int i = 0; i < 4; ++i) trials.run(stream, i % 2 ? library : approximate);
            EXPECT_EQ(count.peak(), static_cast<int64_t>(bytes) - narrower);
        }
        const uint64_t full = trial_storage_bytes(plan);
        const BoundedTrials::Geometry g = BoundedTrials::geometry(plan, c.budget);
        if (g.chunk_windows < g.windows) {
            EXPECT_LT(bytes, full / 2);
        }
        const int64_t full_narrower =
            static_cast<int64_t>(kernel_scratch_bytes(c.n, c.k)) - kernel_scratch_here(c.n, c.k);
        const AllocationCount count;
        TrialWorkspace workspace(plan);
        KeyStream stream({7, 8}, 0);
        for (int i = 0; i < 2; ++i) run_trial(plan, &workspace, stream);
        EXPECT_EQ(count.peak(), static_cast<int64_t>(full) - full_narrower);
    }
}

// Trials given the same choices learn in them and follow them: with choices
// that found the coarsest groups not to pay, a trial starts from groups of 16
// where one with choices of its own starts from groups of 64.
TEST(BoundedTrial, TrialsFollowTheChoicesTheyShare) {
    std::mt19937_64 rng(8);
    TokenSequence tokens(40);
    for (auto &t : tokens) t = static_cast<int64_t>(rng() % 1000);
    const TrialPlan plan(tokens, 256, 30, 1000, -150.0f);
    TrialChoices shared;
    BoundedTrials learner(plan, ChunkBudget{}, &shared);
    KeyStream stream({3, 4}, 0);
    for (int i = 0; i < 20; ++i) learner.run(stream, proven());
    EXPECT_GE(shared.coarse_batches.load(), 8u);
    shared.coarse_batches = 1000;
    shared.coarse_groups = 1000;
    shared.coarse_paid = 0;
    shared.coarse_skipped = 1;  // not on the 32nd chance either
    BoundedTrials follower(plan, ChunkBudget{}, &shared);
    BoundedTrials alone(plan);
    TrialProfile followed, own;
    const KeyStream start = stream;
    KeyStream again = start;
    follower.run(again, proven(), &followed);
    again = start;
    alone.run(again, proven(), &own);
    EXPECT_EQ(own.decided[TrialProfile::kGroups64], 1u);
    EXPECT_EQ(followed.decided[TrialProfile::kGroups64], 0u);
}

// A trial takes consecutive words from a block boundary: n (rounded up to
// whole blocks) per distinct id it drew, never the same word twice, and the
// next trial starts where it stopped.
TEST(BoundedTrial, DrawsConsecutiveWordsOncePerDistinctId) {
    const TokenSequence tokens = {4, 1, 4, 9, 1, 2};  // ids 4, 1, 9, 2
    const uint64_t n = 6, vocab_size = 10;
    const TrialPlan plan(tokens, n, 3, vocab_size, -1e-30f);  // every id is drawn
    BoundedTrials trials(plan);
    KeyStream stream({5, 6}, 1001);
    const KeyMatrix xi = trials.entries(stream);
    const KeyStream origin({5, 6}, 1004);
    const int64_t ids[] = {4, 1, 9, 2};
    for (size_t d = 0; d < 4; ++d)
        for (uint64_t r = 0; r < n; ++r)
            EXPECT_EQ(xi.at(r, static_cast<size_t>(ids[d])), key_value(origin.word_at(d * 8 + r)));
    trials.run(stream, Approximation{});
    EXPECT_TRUE(stream.position() == 1004 + 4 * 8);
    const KeyMatrix next = trials.entries(stream);
    EXPECT_EQ(next.at(0, 4), key_value(origin.word_at(32)));
}

// The cheap bound waits for the proof, which measures its premise (a logf
// monotone to within the widening): until then a trial far below what its
// entries allow draws them all. Then the bound stops the draws early, and
// the words it did not take are the next trial's. (Run on its own, as ctest
// runs it, the process starts without the proof.)
TEST(BoundedTrial, TheCheapBoundWaitsForItsPremiseThenStopsDrawingOnceItDecides) {
    TokenSequence tokens(200);
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<int64_t>(i);
    const TrialPlan plan(tokens, 256, 200, 1000, -3000.0f);
    const uint128 every_word = static_cast<uint128>(200) * 256;
    if (!approximation().proven) {  // before the proof
        BoundedTrials trials(plan);
        KeyStream stream({1, 2}, 0);
        TrialProfile profile;
        EXPECT_EQ(trials.run(stream, Approximation{}, &profile), 0u);
        EXPECT_EQ(profile.decided[TrialProfile::kCheap], 0u);
        EXPECT_EQ(stream.position(), every_word);
    }
    ASSERT_TRUE(proven().proven);
    ASSERT_TRUE(cheap_bound_holds());
    BoundedTrials trials(plan);
    KeyStream stream({1, 2}, 0);
    TrialProfile profile;
    EXPECT_EQ(trials.run(stream, Approximation{}, &profile), 0u);
    EXPECT_EQ(profile.decided[TrialProfile::kCheap], 1u);
    EXPECT_GT(stream.position(), 0u);
    EXPECT_LT(stream.position(), every_word);
}

TEST(TrialMode, OnlyFullSelectsTheFullComputation) {
    EXPECT_EQ(trial_mode_for_setting("full"), TrialMode::full);
    EXPECT_EQ(trial_mode_for_setting("FULL"), TrialMode::full);
    for (const char *other : {"", "bounded", "fast", "full ", "0"})
        EXPECT_EQ(trial_mode_for_setting(other), TrialMode::bounded) << other;
    EXPECT_EQ(trial_mode_for_setting(nullptr), TrialMode::bounded);
}

}  // namespace
}  // namespace trellisk
