// Philox4x32-10 known answers, the stream's word positions, and lazy draws against a full draw.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "permutation/key_stream.h"
#include "permutation/philox_gather.h"
#include "permutation/trial.h"
#include "scoring/cost_table.h"
#include "scoring/reference.h"
#include "tests/cpp/float_bits.h"

namespace trellisk {
namespace {

constexpr uint128 kOne = 1;

TEST(Philox, KnownAnswers) {
    struct Vector {
        PhiloxCounter counter;
        PhiloxKey key;
        PhiloxCounter expected;
    };
    const Vector vectors[] = {
        {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
        {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
         {0xffffffff, 0xffffffff},
         {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
        {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
         {0xa4093822, 0x299f31d0},
         {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
    };
    for (const auto &v : vectors) EXPECT_EQ(philox4x32_10(v.counter, v.key), v.expected);
}

// Word p of a stream is lane p mod 4 of block floor(p / 4), the block's
// 128-bit number split into counter words least significant first.
TEST(KeyStream, WordPositionsMapToCountersAndLanes) {
    const PhiloxKey key = {0xa4093822, 0x299f31d0};
    struct Case {
        uint128 start, offset;
        PhiloxCounter counter;
        unsigned lane;
    };
    const Case cases[] = {
        {0, 0, {0, 0, 0, 0}, 0},
        {0, 3, {0, 0, 0, 0}, 3},
        {0, 4, {1, 0, 0, 0}, 0},
        {kOne << 34, 1, {0, 1, 0, 0}, 1},
        {(kOne << 66) + 2, 0, {0, 0, 1, 0}, 2},
        {kOne << 98, (kOne << 98) + 7, {1, 0, 0, 2}, 3},
        {~uint128{0}, 0, {0xffffffff, 0xffffffff, 0xffffffff, 0x3fffffff}, 3},
        {~uint128{0} - 1, 3, {0, 0, 0, 0}, 1},  // positions wrap modulo 2^128
    };
    for (const auto &c : cases) {
        const KeyStream stream(key, c.start);
        EXPECT_EQ(stream.word_at(c.offset), philox4x32_10(c.counter, key)[c.lane]);
    }
}

// next() walks blocks with its own cache; it must agree with direct
// evaluation, including where the counter carries into a higher word.
TEST(KeyStream, SequentialDrawsEqualDirectEvaluation) {
    const PhiloxKey key = {0x12345678, 0x9abcdef0};
    const uint128 starts[] = {
        0, 5, (kOne << 34) - 9, (kOne << 66) - 6, (kOne << 98) - 3, ~uint128{0} - 10};
    for (const uint128 start : starts) {
        KeyStream sequential(key, start);
        const KeyStream direct(key, start);
        for (unsigned i = 0; i < 40; ++i) ASSERT_EQ(sequential.next(), direct.word_at(i)) << i;
        EXPECT_TRUE(sequential.position() == start + 40);
    }
}

struct GatherImplementation {
    const char *name;
    PhiloxGather gather;
    bool supported;
};

// Every implementation against word-by-word evaluation, with steps and
// starting points that make positions carry across 2^64 and wrap at 2^128.
TEST(KeyStream, EveryGatherImplementationEqualsWordAt) {
    const GatherImplementation implementations[] = {
        {"portable", philox_gather_portable, true},
        {"avx2", philox_gather_avx2, __builtin_cpu_supports("avx2") != 0},
        {"avx512", philox_gather_avx512, __builtin_cpu_supports("avx512f") != 0},
    };
    std::mt19937_64 rng(11);
    const PhiloxKey key = {0xdeadbeef, 0x01234567};
    const uint128 steps[] = {
        0, 1, 3, 4, 50272, uint64_t{1} << 62, ~uint64_t{0}, (kOne << 64) + 1, ~uint128{0}};
    const uint128 firsts[] = {0, (kOne << 64) - 40, (kOne << 64) * 3 + 12345, ~uint128{0} - 100,
                              (static_cast<uint128>(rng()) << 64) | rng()};
    for (const auto &impl : implementations) {
        if (!impl.supported) continue;
        for (const uint128 step : steps)
            for (const uint128 first : firsts)
                for (size_t count : {0, 1, 7, 8, 15, 16, 17, 33, 100}) {
                    const KeyStream stream(key, first);
                    std::vector<uint32_t> out(count + 1, 0x5a5a5a5a);
                    impl.gather(key, first, step, count, out.data());
                    for (size_t i = 0; i < count; ++i)
                        ASSERT_EQ(out[i], stream.word_at(step * i))
                            << impl.name << " count " << count << " word " << i;
                    ASSERT_EQ(out[count], 0x5a5a5a5au) << impl.name << ": wrote past the end";
                }
    }
}

TEST(KeyStream, GatherIsRelativeToTheCurrentPosition) {
    KeyStream stream({7, 8}, (kOne << 64) - 3);
    stream.advance(5);
    uint32_t out[4];
    stream.gather(2, 50272, 4, out);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], stream.word_at(2 + 50272 * i));
}

TEST(KeyStream, KeyValuesAreMultiplesOfTwoToMinus24BelowOne) {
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

TEST(KeyStream, EntropyKeysDifferAndThreadStreamsAreReused) {
    EXPECT_NE(KeyStream::from_entropy().key(), KeyStream::from_entropy().key());
    KeyStream &a = thread_stream();
    a.advance(17);
    const uint128 position = a.position();
    KeyStream &b = thread_stream();
    EXPECT_EQ(&a, &b);
    EXPECT_TRUE(b.position() == position);  // continued, not re-keyed

    PhiloxKey other{};
    std::thread([&] { other = thread_stream().key(); }).join();
    EXPECT_NE(other, a.key());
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

}  // namespace
}  // namespace trellisk
