// Sweeps of sixteen token rows per vector; only this file is compiled with -mavx512f.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// GCC 12 takes the intrinsics' undefined pass-through operands for reads.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "sweep_impl.h"

namespace trellisk {
namespace {

struct Avx512 {
    using Reg = __m512;
    using Mask = __mmask16;
    static constexpr long kLanes = 16;
    static constexpr size_t kMostJobs = kSweepJobsVector;
    static Mask mask(unsigned bits) { return static_cast<Mask>(bits); }
    static Reg zero() { return _mm512_setzero_ps(); }
    static Reg inf() { return _mm512_set1_ps(__builtin_inff()); }
    static float inf_scalar() { return __builtin_inff(); }
    static Reg load(const float *p) { return _mm512_loadu_ps(p); }
    // Lanes outside `rows` are +inf and are not read.
    static Reg load_rows(const float *p, Mask rows) { return _mm512_mask_loadu_ps(inf(), rows, p); }
    // {x[1], ..., x[15], top}: valignd shifts the pair (top, x) down by one lane.
    static Reg shift_in(Reg x, float top) {
        return _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(_mm512_set1_ps(top)),
                                                       _mm512_castps_si512(x), 1));
    }
    static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
    static Reg min(Reg a, Reg b) { return _mm512_min_ps(a, b); }
    static Reg select(Mask m, Reg a, Reg b) { return _mm512_mask_mov_ps(b, m, a); }
    static float lane0(Reg x) { return _mm512_cvtss_f32(x); }
};

}  // namespace

// Sixteen rows of sixteen lanes at a time, transposed in registers: pairs of
// 32-bit lanes, then of 64-bit lanes, then of 128-bit quarters twice.
void write_stripe_avx512(const uint32_t *block, size_t n, uint32_t *table, size_t width) {
    size_t d = 0;
    for (; d + 16 <= n; d += 16) {
        __m512i r[16], t[16];
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(block + i * n + d);
        for (int i = 0; i < 16; i += 2) {
            t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
            t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
        }
        for (int i = 0; i < 16; i += 4) {
            r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
            r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
            r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
            r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
        }
        for (int i = 0; i < 4; ++i) {
            t[i] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0x88);
            t[i + 4] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0xdd);
            t[i + 8] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0x88);
            t[i + 12] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0xdd);
        }
        for (int i = 0; i < 4; ++i) {
            r[i] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0x88);
            r[i + 8] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0xdd);
            r[i + 4] = _mm512_shuffle_i32x4(t[i + 4], t[i + 12], 0x88);
            r[i + 12] = _mm512_shuffle_i32x4(t[i + 4], t[i + 12], 0xdd);
        }
        for (int j = 0; j < 16; ++j) _mm512_storeu_si512(table + (d + j) * width, r[j]);
    }
    for (; d < n; ++d)
        for (size_t lane = 0; lane < 16; ++lane) table[d * width + lane] = block[lane * n + d];
}

void sweep_avx512(const DiagonalCosts &costs, const SweepShape &shape, SweepJob *jobs, size_t count,
                  float *scratch) {
    run_sweeps<Avx512>(costs, shape, jobs, count, scratch);
}

}  // namespace trellisk
