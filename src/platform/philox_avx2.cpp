// Philox4x32-10 on chains of eight blocks with AVX2, gathered or consecutive; this file alone is
// compiled with -mavx2.
#include <immintrin.h>

#include "philox_fill.h"
#include "philox_gather.h"

namespace trellisk {

namespace {

// Low and high halves of the 32 x 32 -> 64-bit products of every lane with m.
inline void mulhilo(__m256i x, __m256i m, __m256i &lo, __m256i &hi) {
    const __m256i even = _mm256_mul_epu32(x, m);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(x, 32), m);
    lo = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
    hi = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

// The ten rounds on C independent sets of eight counters, one counter in each
// lane of x[c][0] .. x[c][3], interleaved.
template <int C>
inline void rounds(__m256i (&x)[C][4], const PhiloxKey &key) {
    const __m256i m0 = _mm256_set1_epi32(static_cast<int>(philox_detail::kMultiplier0));
    const __m256i m1 = _mm256_set1_epi32(static_cast<int>(philox_detail::kMultiplier1));
    uint32_t k0 = key[0], k1 = key[1];
    for (int round = 0; round < 10; ++round) {
        const __m256i key0 = _mm256_set1_epi32(static_cast<int>(k0));
        const __m256i key1 = _mm256_set1_epi32(static_cast<int>(k1));
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) {
            __m256i lo0, hi0, lo1, hi1;
            mulhilo(x[c][0], m0, lo0, hi0);
            mulhilo(x[c][2], m1, lo1, hi1);
            x[c][0] = _mm256_xor_si256(_mm256_xor_si256(hi1, x[c][1]), key0);
            x[c][2] = _mm256_xor_si256(_mm256_xor_si256(hi0, x[c][3]), key1);
            x[c][1] = lo1;
            x[c][3] = lo0;
        }
        k0 += philox_detail::kWeyl0;
        k1 += philox_detail::kWeyl1;
    }
}

// Runs of eight consecutive blocks per chain. Lane 4c + m of a chain computes
// its block 2m + c, so that the in-lane unpacks below leave the blocks' words
// in stream order; chain c takes the eight blocks after chain c - 1's.
struct Avx2Blocks {
    static constexpr size_t kBlocks = 8;
    static constexpr int kChains = 4;
    template <int C>
    static void run(const PhiloxKey &key, uint128 block, uint32_t *words) {
        const __m256i order = _mm256_set_epi32(7, 5, 3, 1, 6, 4, 2, 0);
        uint32_t c[4];
        split_block(block, c);
        __m256i x[C][4];
#pragma GCC unroll 4
        for (int chain = 0; chain < C; ++chain) {
            x[chain][0] =
                _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(c[0] + 8 * chain)), order);
            x[chain][1] = _mm256_set1_epi32(static_cast<int>(c[1]));
            x[chain][2] = _mm256_set1_epi32(static_cast<int>(c[2]));
            x[chain][3] = _mm256_set1_epi32(static_cast<int>(c[3]));
        }
        rounds(x, key);
#pragma GCC unroll 4
        for (int chain = 0; chain < C; ++chain) {
            const __m256i lo01 = _mm256_unpacklo_epi32(x[chain][0], x[chain][1]);
            const __m256i hi01 = _mm256_unpackhi_epi32(x[chain][0], x[chain][1]);
            const __m256i lo23 = _mm256_unpacklo_epi32(x[chain][2], x[chain][3]);
            const __m256i hi23 = _mm256_unpackhi_epi32(x[chain][2], x[chain][3]);
            auto *out = reinterpret_cast<__m256i *>(words + 32 * chain);
            _mm256_storeu_si256(out, _mm256_unpacklo_epi64(lo01, lo23));
            _mm256_storeu_si256(out + 1, _mm256_unpackhi_epi64(lo01, lo23));
            _mm256_storeu_si256(out + 2, _mm256_unpacklo_epi64(hi01, hi23));
            _mm256_storeu_si256(out + 3, _mm256_unpackhi_epi64(hi01, hi23));
        }
    }
};

// Gathered words of up to 8 C positions from p on, step apart: each lane
// computes the block of its position, and keeps the word of its lane.
template <int C>
void gather_chains(const PhiloxKey &key, uint128 &p, uint128 step, size_t m, uint32_t *out) {
    constexpr size_t kLanes = 8 * C;
    alignas(32) uint32_t c[4][kLanes];
    unsigned lane[kLanes];
    for (size_t i = 0; i < kLanes; ++i) {
        uint32_t words[4];
        split_block(block_of(p), words);
        for (int w = 0; w < 4; ++w) c[w][i] = words[w];
        lane[i] = lane_of(p);
        if (i + 1 < m) p += step;
    }
    p += step;
    __m256i x[C][4];
    for (int chain = 0; chain < C; ++chain)
        for (int w = 0; w < 4; ++w)
            x[chain][w] = _mm256_load_si256(reinterpret_cast<const __m256i *>(c[w] + 8 * chain));
    rounds(x, key);
    for (int chain = 0; chain < C; ++chain)
        for (int w = 0; w < 4; ++w)
            _mm256_store_si256(reinterpret_cast<__m256i *>(c[w] + 8 * chain), x[chain][w]);
    for (size_t i = 0; i < m; ++i) out[i] = c[lane[i]][i];
}

}  // namespace

void philox_fill_avx2(const PhiloxKey &key, uint128 first, size_t count, uint32_t *out) {
    fill_words_with<Avx2Blocks>(key, first, count, out);
}

void philox_gather_avx2(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                        uint32_t *out) {
    uint128 p = first;
    size_t done = 0;
    while (count - done > 8) {
        const size_t m = count - done < 16 ? count - done : 16;
        gather_chains<2>(key, p, step, m, out + done);
        done += m;
    }
    if (done < count) gather_chains<1>(key, p, step, count - done, out + done);
}

}  // namespace trellisk
