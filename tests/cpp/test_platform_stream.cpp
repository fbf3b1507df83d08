// Philox4x32-10 known answers, the stream's word positions, every gather, and thread streams.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "platform/isa.h"
#include "platform/key_stream.h"
#include "platform/philox_gather.h"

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

// Every implementation against word-by-word evaluation, with steps and
// starting points that make positions carry across 2^64 and wrap at 2^128.
TEST(KeyStream, EveryGatherImplementationEqualsWordAt) {
    std::mt19937_64 rng(11);
    const PhiloxKey key = {0xdeadbeef, 0x01234567};
    const uint128 steps[] = {
        0, 1, 3, 4, 50272, uint64_t{1} << 62, ~uint64_t{0}, (kOne << 64) + 1, ~uint128{0}};
    const uint128 firsts[] = {0, (kOne << 64) - 40, (kOne << 64) * 3 + 12345, ~uint128{0} - 100,
                              (static_cast<uint128>(rng()) << 64) | rng()};
    for (const Isa isa : kIsas) {
        if (!isa_supported(isa)) continue;
        const PhiloxGather gather = philox_gather_for(isa);
        for (const uint128 step : steps)
            for (const uint128 first : firsts)
                for (size_t count : {0, 1, 7, 8, 15, 16, 17, 24, 31, 32, 33, 40, 100}) {
                    const KeyStream stream(key, first);
                    std::vector<uint32_t> out(count + 1, 0x5a5a5a5a);
                    gather(key, first, step, count, out.data());
                    for (size_t i = 0; i < count; ++i)
                        ASSERT_EQ(out[i], stream.word_at(step * i))
                            << isa_name(isa) << " count " << count << " word " << i << " first "
                            << static_cast<uint64_t>(first);
                    ASSERT_EQ(out[count], 0x5a5a5a5au) << isa_name(isa) << ": wrote past the end";
                }
    }
}

// Consecutive words from every implementation against word-by-word
// evaluation: starts at each lane of a block, lengths around the vector runs
// of one chain and of several, and runs where the lowest counter word, the
// 64-bit half or the whole position wraps.
TEST(KeyStream, EveryFillImplementationEqualsWordAt) {
    std::mt19937_64 rng(12);
    const PhiloxKey key = {0x0badf00d, 0x76543210};
    const uint128 firsts[] = {0,
                              1,
                              2,
                              3,
                              (kOne << 34) - 4 * 5 - 1,  // block counter word 0 wraps inside a run
                              (kOne << 34) - 4 * 40,     // after whole runs of several chains
                              (kOne << 66) - 130,
                              ~uint128{0} - 70,
                              (static_cast<uint128>(rng()) << 64) | rng()};
    for (const Isa isa : kIsas) {
        if (!isa_supported(isa)) continue;
        const PhiloxFill fill = philox_fill_for(isa);
        for (const uint128 first : firsts)
            for (size_t count : {0, 1, 3, 4, 5, 31, 32, 33, 63, 64, 65, 127, 256, 300, 1000}) {
                const KeyStream stream(key, first);
                std::vector<uint32_t> out(count + 1, 0x5a5a5a5a);
                fill(key, first, count, out.data());
                for (size_t i = 0; i < count; ++i)
                    ASSERT_EQ(out[i], stream.word_at(i))
                        << isa_name(isa) << " count " << count << " word " << i << " first "
                        << static_cast<uint64_t>(first);
                ASSERT_EQ(out[count], 0x5a5a5a5au) << isa_name(isa) << ": wrote past the end";
            }
    }
    KeyStream moved(key, 41);
    moved.advance(3);
    uint32_t out[9];
    moved.fill(5, 9, out);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(out[i], moved.word_at(5 + i));
}

TEST(KeyStream, GatherIsRelativeToTheCurrentPosition) {
    KeyStream stream({7, 8}, (kOne << 64) - 3);
    stream.advance(5);
    uint32_t out[4];
    stream.gather(2, 50272, 4, out);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], stream.word_at(2 + 50272 * i));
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

}  // namespace
}  // namespace trellisk
