// Bounded trials against the full computation on the same entries, and how they draw them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "permutation/bounded_trial.h"
#include "permutation/trial.h"
#include "platform/key_stream.h"
#include "scoring/approx_log.h"
#include "scoring/statistic.h"

namespace trellisk {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The approximation as a process proves it, measured once for all tests.
const Approximation &proven() {
    static const Approximation a{true, measure_log_error(0, kEntries).delta};
    return a;
}

struct Shape {
    size_t length;
    uint64_t n, k, vocab_size;
};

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
// costs; and every stage decides some of them.
TEST(BoundedTrial, OutcomeIsTheFullComputationsOnTheSameEntries) {
    std::mt19937_64 rng(31);
    const Shape shapes[] = {{1, 1, 1, 3},     {5, 3, 2, 4},      {12, 7, 12, 6},
                            {30, 70, 30, 40}, {40, 130, 36, 50}, {64, 20, 50, 30},
                            {50, 200, 40, 8}, {90, 66, 70, 200}, {17, 64, 17, 17}};
    TrialProfile profile;
    uint64_t checked = 0;
    for (int round = 0; round < 40; ++round) {
        for (const Shape &shape : shapes) {
            TokenSequence tokens(shape.length);
            for (auto &t : tokens)
                t = static_cast<int64_t>(rng() % (shape.vocab_size + 1)) - (rng() % 9 == 0);
            // Some texts follow the stream's own entries closely: the cheap
            // bound and the group bounds then have work to do.
            const KeyStream start({static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())},
                                  (static_cast<uint128>(rng()) << 64) | rng());
            const TrialPlan probe(tokens, shape.n, shape.k, shape.vocab_size, -1.0f);
            if (!probe.reads_key()) continue;
            const KeyMatrix xi = BoundedTrials(probe).entries(start);
            const float s = detection_statistic(tokens, shape.n, shape.k, xi, 0.0f);
            for (const float t : thresholds_around(s)) {
                const TrialPlan plan(tokens, shape.n, shape.k, shape.vocab_size, t);
                if (!BoundedTrials::apply(plan)) continue;  // t >= 0: known without the key
                BoundedTrials trials(plan);
                for (const Approximation &costs : {Approximation{}, proven()}) {
                    KeyStream stream = start;
                    ASSERT_EQ(trials.run(stream, costs, &profile), s <= t ? 1u : 0u)
                        << "length " << shape.length << " n " << shape.n << " k " << shape.k
                        << " s " << s << " t " << t << (costs.proven ? " approximate" : " library");
                    ++checked;
                }
            }
        }
    }
    EXPECT_EQ(profile.trials, checked);
    for (int stage = 0; stage < TrialProfile::kStages; ++stage)
        EXPECT_GT(profile.decided[stage], 0u) << "stage " << stage << " never decided a trial";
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

// Far below what the entries drawn so far allow, the cheap bound stops the
// draws early; the words it did not take are the next trial's.
TEST(BoundedTrial, TheCheapBoundStopsDrawingOnceItDecides) {
    TokenSequence tokens(200);
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<int64_t>(i);
    const TrialPlan plan(tokens, 256, 200, 1000, -3000.0f);
    BoundedTrials trials(plan);
    KeyStream stream({1, 2}, 0);
    TrialProfile profile;
    EXPECT_EQ(trials.run(stream, Approximation{}, &profile), 0u);
    EXPECT_EQ(profile.decided[TrialProfile::kCheap], 1u);
    EXPECT_GT(stream.position(), 0u);
    EXPECT_LT(stream.position(), static_cast<uint128>(200) * 256);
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
