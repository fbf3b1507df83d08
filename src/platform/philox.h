// Philox4x32-10, the counter-based generator of Salmon, Moraes, Dror and Shaw (SC'11), and its
// words.
#pragma once

// Included by the gather's instruction-set files, so the functions here have
// internal linkage: no copy built with wider flags can stand in for another
// file's.

#include <array>
#include <cstdint>

namespace trellisk {

using uint128 = unsigned __int128;
using PhiloxCounter = std::array<uint32_t, 4>;
using PhiloxKey = std::array<uint32_t, 2>;

namespace philox_detail {

constexpr uint32_t kMultiplier0 = 0xD2511F53u;
constexpr uint32_t kMultiplier1 = 0xCD9E8D57u;
constexpr uint32_t kWeyl0 = 0x9E3779B9u;  // golden ratio
constexpr uint32_t kWeyl1 = 0xBB67AE85u;  // sqrt(3) - 1

}  // namespace philox_detail

namespace {

inline void philox_round(PhiloxCounter &x, const PhiloxKey &key) {
    const uint64_t p0 = static_cast<uint64_t>(philox_detail::kMultiplier0) * x[0];
    const uint64_t p1 = static_cast<uint64_t>(philox_detail::kMultiplier1) * x[2];
    const uint32_t hi0 = static_cast<uint32_t>(p0 >> 32), lo0 = static_cast<uint32_t>(p0);
    const uint32_t hi1 = static_cast<uint32_t>(p1 >> 32), lo1 = static_cast<uint32_t>(p1);
    x = {hi1 ^ x[1] ^ key[0], lo1, hi0 ^ x[3] ^ key[1], lo0};
}

// Ten rounds, with the key bumped by the Weyl constants between rounds.
inline PhiloxCounter philox4x32_10(PhiloxCounter counter, PhiloxKey key) {
    philox_round(counter, key);
    for (int i = 1; i < 10; ++i) {
        key[0] += philox_detail::kWeyl0;
        key[1] += philox_detail::kWeyl1;
        philox_round(counter, key);
    }
    return counter;
}

// The same rounds on C counters at once: independent chains, interleaved so
// that one's multiplies run while another's wait.
template <int C>
inline void philox4x32_10_chains(PhiloxCounter (&x)[C], PhiloxKey key) {
    for (int round = 0; round < 10; ++round) {
        if (round != 0) {
            key[0] += philox_detail::kWeyl0;
            key[1] += philox_detail::kWeyl1;
        }
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) philox_round(x[c], key);
    }
}

// Word p of a stream is lane p mod 4 of Philox4x32-10 at block floor(p / 4),
// positions taken modulo 2^128.
inline uint128 block_of(uint128 position) { return position >> 2; }
inline unsigned lane_of(uint128 position) { return static_cast<unsigned>(position & 3); }

// The counter of a block: its 128-bit number split into words, least
// significant first.
inline void split_block(uint128 block, uint32_t (&words)[4]) {
    for (int w = 0; w < 4; ++w) words[w] = static_cast<uint32_t>(block >> (32 * w));
}

inline PhiloxCounter counter_of_block(uint128 block) {
    uint32_t w[4];
    split_block(block, w);
    return {w[0], w[1], w[2], w[3]};
}

// Word `position` of the stream keyed by `key`.
inline uint32_t philox_word(const PhiloxKey &key, uint128 position) {
    return philox4x32_10(counter_of_block(block_of(position)), key)[lane_of(position)];
}

}  // namespace
}  // namespace trellisk
