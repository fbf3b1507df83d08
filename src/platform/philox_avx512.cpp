// Philox4x32-10 on chains of eight or sixteen blocks with AVX-512F, gathered or consecutive; only
// this file is compiled with -mavx512f.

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

// The ten rounds on C independent sets of sixteen counters, one counter in
// each lane of x[c][0] .. x[c][3], interleaved.
template <int C>
inline void rounds(__m512i (&x)[C][4], const PhiloxKey &key) {
    const __m512i m0 = _mm512_set1_epi32(static_cast<int>(philox_detail::kMultiplier0));
    const __m512i m1 = _mm512_set1_epi32(static_cast<int>(philox_detail::kMultiplier1));
    uint32_t k0 = key[0], k1 = key[1];
    for (int round = 0; round < 10; ++round) {
        const __m512i key0 = _mm512_set1_epi32(static_cast<int>(k0));
        const __m512i key1 = _mm512_set1_epi32(static_cast<int>(k1));
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) {
            __m512i lo0, hi0, lo1, hi1;
            mulhilo(x[c][0], m0, lo0, hi0);
            mulhilo(x[c][2], m1, lo1, hi1);
            // 0x96 is the three-way exclusive or.
            x[c][0] = _mm512_ternarylogic_epi32(hi1, x[c][1], key0, 0x96);
            x[c][2] = _mm512_ternarylogic_epi32(hi0, x[c][3], key1, 0x96);
            x[c][1] = lo1;
            x[c][3] = lo0;
        }
        k0 += philox_detail::kWeyl0;
        k1 += philox_detail::kWeyl1;
    }
}

// The counters of the blocks of sixteen positions p + i * step, and each
// position's lane within its block.
class GatherLanes {
public:
    explicit GatherLanes(uint128 step)
        : step_(step),
          narrow_step_((step >> 64) == 0),
          step64_(static_cast<uint64_t>(step)),
          // Offsets i * step of the sixteen lanes, for steps below 2^64.
          offsets_a_(_mm512_mullox_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0),
                                         _mm512_set1_epi64(static_cast<long long>(step64_)))),
          offsets_b_(_mm512_add_epi64(offsets_a_,
                                      _mm512_set1_epi64(static_cast<long long>(8 * step64_)))) {}

    void at(uint128 p, __m512i (&x)[4], __m512i &lane) const {
        const uint64_t lo = static_cast<uint64_t>(p), hi = static_cast<uint64_t>(p >> 64);
        const uint128 span = static_cast<uint128>(step64_) * (kLanes - 1);
        if (narrow_step_ && static_cast<uint128>(lo) + span <= UINT64_MAX) {
            // No lane carries into the high 64 bits: only the low half varies.
            const __m512i base = _mm512_set1_epi64(static_cast<long long>(lo));
            const __m512i pa = _mm512_add_epi64(base, offsets_a_);
            const __m512i pb = _mm512_add_epi64(base, offsets_b_);
            // Block number p >> 2: low 64 bits take two bits from the high half.
            const __m512i carry = _mm512_set1_epi64(static_cast<long long>(hi << 62));
            const __m512i ba = _mm512_or_si512(_mm512_srli_epi64(pa, 2), carry);
            const __m512i bb = _mm512_or_si512(_mm512_srli_epi64(pb, 2), carry);
            const uint64_t block_hi = hi >> 2;
            x[0] = narrow(ba, bb, false);
            x[1] = narrow(ba, bb, true);
            x[2] = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(block_hi)));
            x[3] = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(block_hi >> 32)));
            lane = _mm512_and_si512(narrow(pa, pb, false), _mm512_set1_epi32(3));
            return;
        }
        alignas(64) uint32_t c[5][kLanes];
        uint128 q = p;
        for (size_t i = 0; i < kLanes; ++i, q += step_) {
            uint32_t words[4];
            split_block(block_of(q), words);
            for (int w = 0; w < 4; ++w) c[w][i] = words[w];
            c[4][i] = lane_of(q);
        }
        for (int w = 0; w < 4; ++w) x[w] = _mm512_load_si512(c[w]);
        lane = _mm512_load_si512(c[4]);
    }

private:
    uint128 step_;
    bool narrow_step_;
    uint64_t step64_;
    __m512i offsets_a_, offsets_b_;
};

// The words of `count` positions from p on, 16 (C - 1) < count <= 16 C,
// sixteen to a chain; moves p past them.
template <int C>
void gather_chains(const GatherLanes &lanes, const PhiloxKey &key, uint128 &p, uint128 step,
                   size_t count, uint32_t *out) {
    __m512i x[C][4], lane[C];
    for (int c = 0; c < C; ++c) {
        lanes.at(p, x[c], lane[c]);
        p += step * kLanes;
    }
    rounds(x, key);
    for (int c = 0; c < C; ++c) {
        __m512i word = x[c][0];
        for (int w = 1; w < 4; ++w)
            word = _mm512_mask_mov_epi32(
                word, _mm512_cmpeq_epi32_mask(lane[c], _mm512_set1_epi32(w)), x[c][w]);
        const size_t m = count - kLanes * c < kLanes ? count - kLanes * c : kLanes;
        _mm512_mask_storeu_epi32(out + kLanes * c, static_cast<__mmask16>((uint32_t{1} << m) - 1),
                                 word);
    }
}

}  // namespace

void philox_gather_avx512(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                          uint32_t *out) {
    const GatherLanes lanes(step);
    uint128 p = first;
    size_t done = 0;
    while (count - done > kLanes) {
        const size_t m = count - done < 2 * kLanes ? count - done : 2 * kLanes;
        gather_chains<2>(lanes, key, p, step, m, out + done);
        done += m;
    }
    if (done < count) gather_chains<1>(lanes, key, p, step, count - done, out + done);
}

namespace {

// Runs of eight consecutive blocks per chain, one counter in each 64-bit lane:
// a single multiply then gives a lane's whole product, whose low half is the
// new word and whose high half feeds the exclusive or. The upper halves of the
// lanes carry junk, which no multiply reads (it takes the low 32 bits) and the
// packing below drops. Lane 2c of a chain computes its block c, lane 2c + 1
// its block 4 + c, so that the 64-bit unpacks leave the words in stream order;
// chain c takes the eight blocks after chain c - 1's.
struct Avx512Blocks {
    static constexpr size_t kBlocks = 8;
    static constexpr int kChains = 4;
    template <int C>
    static void run(const PhiloxKey &key, uint128 block, uint32_t *words) {
        uint32_t c[4];
        split_block(block, c);
        const __m512i order = _mm512_set_epi64(7, 3, 6, 2, 5, 1, 4, 0);
        const __m512i low = _mm512_set1_epi64(c[0]);
        __m512i x0[C], x1[C], x2[C], x3[C];
#pragma GCC unroll 4
        for (int chain = 0; chain < C; ++chain) {
            x0[chain] =
                _mm512_add_epi64(low, _mm512_add_epi64(order, _mm512_set1_epi64(8 * chain)));
            x1[chain] = _mm512_set1_epi64(c[1]);
            x2[chain] = _mm512_set1_epi64(c[2]);
            x3[chain] = _mm512_set1_epi64(c[3]);
        }
        const __m512i m0 = _mm512_set1_epi64(philox_detail::kMultiplier0);
        const __m512i m1 = _mm512_set1_epi64(philox_detail::kMultiplier1);
        uint32_t k0 = key[0], k1 = key[1];
        for (int round = 0; round < 10; ++round) {
            const __m512i key0 = _mm512_set1_epi64(k0), key1 = _mm512_set1_epi64(k1);
#pragma GCC unroll 4
            for (int chain = 0; chain < C; ++chain) {
                const __m512i p0 = _mm512_mul_epu32(x0[chain], m0);
                const __m512i p1 = _mm512_mul_epu32(x2[chain], m1);
                // 0x96 is the three-way exclusive or.
                x0[chain] =
                    _mm512_ternarylogic_epi64(_mm512_srli_epi64(p1, 32), x1[chain], key0, 0x96);
                x2[chain] =
                    _mm512_ternarylogic_epi64(_mm512_srli_epi64(p0, 32), x3[chain], key1, 0x96);
                x1[chain] = p1;
                x3[chain] = p0;
            }
            k0 += philox_detail::kWeyl0;
            k1 += philox_detail::kWeyl1;
        }
#pragma GCC unroll 4
        for (int chain = 0; chain < C; ++chain)
            store_set(x0[chain], x1[chain], x2[chain], x3[chain], words + 32 * chain);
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
