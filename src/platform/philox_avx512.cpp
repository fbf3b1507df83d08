// Philox4x32-10 on sixteen blocks at once with AVX-512F, gathered or consecutive; only this file
// is compiled with -mavx512f.

// GCC 12 flags the deliberately undefined registers inside its own AVX-512
// header as maybe-uninitialized; the warning is about the header, not this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "philox_fill.h"
#include "philox_gather.h"

namespace trellisk {

namespace {

constexpr size_t kLanes = 16;

// Low and high halves of the 32 x 32 -> 64-bit products of every lane with m.
inline void mulhilo(__m512i x, __m512i m, __m512i &lo, __m512i &hi) {
    const __m512i even = _mm512_mul_epu32(x, m);
    const __m512i odd = _mm512_mul_epu32(_mm512_srli_epi64(x, 32), m);
    lo = _mm512_mask_blend_epi32(0xAAAA, even, _mm512_slli_epi64(odd, 32));
    hi = _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(even, 32), odd);
}

// Sixteen 64-bit lanes (two registers) narrowed to 32 bits: low halves, or
// high halves when `high`.
inline __m512i narrow(__m512i a, __m512i b, bool high) {
    if (high) {
        a = _mm512_srli_epi64(a, 32);
        b = _mm512_srli_epi64(b, 32);
    }
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(a)),
                              _mm512_cvtepi64_epi32(b), 1);
}

// The ten rounds on sixteen counters, one in each lane of x0 .. x3.
inline void rounds(__m512i &x0, __m512i &x1, __m512i &x2, __m512i &x3, const PhiloxKey &key) {
    const __m512i m0 = _mm512_set1_epi32(static_cast<int>(philox_detail::kMultiplier0));
    const __m512i m1 = _mm512_set1_epi32(static_cast<int>(philox_detail::kMultiplier1));
    uint32_t k0 = key[0], k1 = key[1];
    for (int round = 0; round < 10; ++round) {
        __m512i lo0, hi0, lo1, hi1;
        mulhilo(x0, m0, lo0, hi0);
        mulhilo(x2, m1, lo1, hi1);
        // 0x96 is the three-way exclusive or.
        x0 = _mm512_ternarylogic_epi32(hi1, x1, _mm512_set1_epi32(static_cast<int>(k0)), 0x96);
        x2 = _mm512_ternarylogic_epi32(hi0, x3, _mm512_set1_epi32(static_cast<int>(k1)), 0x96);
        x1 = lo1;
        x3 = lo0;
        k0 += philox_detail::kWeyl0;
        k1 += philox_detail::kWeyl1;
    }
}

// The selected lane of each of sixteen blocks; stores the first m.
inline void finish(__m512i x0, __m512i x1, __m512i x2, __m512i x3, const PhiloxKey &key,
                   __m512i lane, size_t m, uint32_t *out) {
    rounds(x0, x1, x2, x3, key);
    __m512i word = x0;
    word = _mm512_mask_mov_epi32(word, _mm512_cmpeq_epi32_mask(lane, _mm512_set1_epi32(1)), x1);
    word = _mm512_mask_mov_epi32(word, _mm512_cmpeq_epi32_mask(lane, _mm512_set1_epi32(2)), x2);
    word = _mm512_mask_mov_epi32(word, _mm512_cmpeq_epi32_mask(lane, _mm512_set1_epi32(3)), x3);
    _mm512_mask_storeu_epi32(out, static_cast<__mmask16>((uint32_t{1} << m) - 1), word);
}

}  // namespace

void philox_gather_avx512(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                          uint32_t *out) {
    const bool narrow_step = (step >> 64) == 0;
    const uint64_t step64 = static_cast<uint64_t>(step);
    // Offsets i * step of the sixteen lanes, for steps below 2^64.
    const __m512i index_lo = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i offsets_a =
        _mm512_mullox_epi64(index_lo, _mm512_set1_epi64(static_cast<long long>(step64)));
    const __m512i offsets_b =
        _mm512_add_epi64(offsets_a, _mm512_set1_epi64(static_cast<long long>(8 * step64)));
    const __m512i three = _mm512_set1_epi32(3);

    uint128 p = first;
    for (size_t done = 0; done < count; done += kLanes) {
        const size_t m = count - done < kLanes ? count - done : kLanes;
        const uint64_t lo = static_cast<uint64_t>(p), hi = static_cast<uint64_t>(p >> 64);
        __m512i x0, x1, x2, x3, lane;
        const uint128 span = static_cast<uint128>(step64) * (kLanes - 1);
        if (narrow_step && static_cast<uint128>(lo) + span <= UINT64_MAX) {
            // No lane carries into the high 64 bits: only the low half varies.
            const __m512i base = _mm512_set1_epi64(static_cast<long long>(lo));
            const __m512i pa = _mm512_add_epi64(base, offsets_a);
            const __m512i pb = _mm512_add_epi64(base, offsets_b);
            // Block number p >> 2: low 64 bits take two bits from the high half.
            const __m512i carry = _mm512_set1_epi64(static_cast<long long>(hi << 62));
            const __m512i ba = _mm512_or_si512(_mm512_srli_epi64(pa, 2), carry);
            const __m512i bb = _mm512_or_si512(_mm512_srli_epi64(pb, 2), carry);
            const uint64_t block_hi = hi >> 2;
            x0 = narrow(ba, bb, false);
            x1 = narrow(ba, bb, true);
            x2 = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(block_hi)));
            x3 = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(block_hi >> 32)));
            lane = _mm512_and_si512(narrow(pa, pb, false), three);
        } else {
            alignas(64) uint32_t c[5][kLanes];
            uint128 q = p;
            for (size_t i = 0; i < kLanes; ++i, q += step) {
                uint32_t words[4];
                split_block(block_of(q), words);
                for (int w = 0; w < 4; ++w) c[w][i] = words[w];
                c[4][i] = lane_of(q);
            }
            x0 = _mm512_load_si512(c[0]);
            x1 = _mm512_load_si512(c[1]);
            x2 = _mm512_load_si512(c[2]);
            x3 = _mm512_load_si512(c[3]);
            lane = _mm512_load_si512(c[4]);
        }
        finish(x0, x1, x2, x3, key, lane, m, out + done);
        p += step * kLanes;
    }
}

namespace {

// Sixteen consecutive blocks, as two sets of eight with one counter in each
// 64-bit lane: a single multiply then gives a lane's whole product, whose low
// half is the new word and whose high half feeds the exclusive or. The upper
// halves of the lanes carry junk, which no multiply reads (it takes the low
// 32 bits) and the packing below drops. Lane 2c of a set computes block c of
// its eight, lane 2c + 1 block 4 + c, so that the 64-bit unpacks leave the
// words in stream order.
struct Avx512Blocks {
    static constexpr size_t kBlocks = 16;
    static void run(const PhiloxKey &key, uint128 block, uint32_t *words) {
        uint32_t c[4];
        split_block(block, c);
        const __m512i order = _mm512_set_epi64(7, 3, 6, 2, 5, 1, 4, 0);
        const __m512i low = _mm512_set1_epi64(c[0]);
        __m512i a0 = _mm512_add_epi64(low, order);
        __m512i b0 = _mm512_add_epi64(low, _mm512_add_epi64(order, _mm512_set1_epi64(8)));
        __m512i a1 = _mm512_set1_epi64(c[1]), b1 = a1;
        __m512i a2 = _mm512_set1_epi64(c[2]), b2 = a2;
        __m512i a3 = _mm512_set1_epi64(c[3]), b3 = a3;
        const __m512i m0 = _mm512_set1_epi64(philox_detail::kMultiplier0);
        const __m512i m1 = _mm512_set1_epi64(philox_detail::kMultiplier1);
        uint32_t k0 = key[0], k1 = key[1];
        for (int round = 0; round < 10; ++round) {
            const __m512i key0 = _mm512_set1_epi64(k0), key1 = _mm512_set1_epi64(k1);
            const __m512i pa0 = _mm512_mul_epu32(a0, m0), pa1 = _mm512_mul_epu32(a2, m1);
            const __m512i pb0 = _mm512_mul_epu32(b0, m0), pb1 = _mm512_mul_epu32(b2, m1);
            // 0x96 is the three-way exclusive or.
            a0 = _mm512_ternarylogic_epi64(_mm512_srli_epi64(pa1, 32), a1, key0, 0x96);
            a2 = _mm512_ternarylogic_epi64(_mm512_srli_epi64(pa0, 32), a3, key1, 0x96);
            b0 = _mm512_ternarylogic_epi64(_mm512_srli_epi64(pb1, 32), b1, key0, 0x96);
            b2 = _mm512_ternarylogic_epi64(_mm512_srli_epi64(pb0, 32), b3, key1, 0x96);
            a1 = pa1;
            a3 = pa0;
            b1 = pb1;
            b3 = pb0;
            k0 += philox_detail::kWeyl0;
            k1 += philox_detail::kWeyl1;
        }
        store_set(a0, a1, a2, a3, words);
        store_set(b0, b1, b2, b3, words + 32);
    }

    // Words 0, 1 and 2, 3 of each block paired into 64-bit lanes (the low
    // halves of x0 .. x3), then blocks 0 .. 7 in order.
    static void store_set(__m512i x0, __m512i x1, __m512i x2, __m512i x3, uint32_t *words) {
        const __m512i high = _mm512_set1_epi64(static_cast<long long>(0xFFFFFFFF00000000ull));
        // 0xD8 picks b where the mask c is set and a elsewhere.
        const __m512i w01 = _mm512_ternarylogic_epi64(x0, _mm512_slli_epi64(x1, 32), high, 0xD8);
        const __m512i w23 = _mm512_ternarylogic_epi64(x2, _mm512_slli_epi64(x3, 32), high, 0xD8);
        _mm512_storeu_si512(words, _mm512_unpacklo_epi64(w01, w23));
        _mm512_storeu_si512(words + 16, _mm512_unpackhi_epi64(w01, w23));
    }
};

}  // namespace

void philox_fill_avx512(const PhiloxKey &key, uint128 first, size_t count, uint32_t *out) {
    fill_words_with<Avx512Blocks>(key, first, count, out);
}

}  // namespace trellisk
