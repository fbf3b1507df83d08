// Sweeps of eight token rows per vector; only this file is compiled with -mavx2.
#include <immintrin.h>

#include "sweep_impl.h"

namespace trellisk {
namespace {

struct Avx2 {
    using Reg = __m256;
    using Mask = __m256;  // all ones in the lanes of the set
    static constexpr long kLanes = 8;
    static constexpr size_t kMostJobs = kSweepJobsVector;
    static Mask mask(unsigned bits) {
        const __m256i lane_bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i set = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), lane_bits);
        return _mm256_castsi256_ps(_mm256_cmpeq_epi32(set, lane_bits));
    }
    static Reg zero() { return _mm256_setzero_ps(); }
    static Reg inf() { return _mm256_set1_ps(__builtin_inff()); }
    static float inf_scalar() { return __builtin_inff(); }
    static Reg load(const float *p) { return _mm256_loadu_ps(p); }
    // Lanes outside `rows` are +inf and are not read.
    static Reg load_rows(const float *p, Mask rows) {
        return _mm256_blendv_ps(inf(), _mm256_maskload_ps(p, _mm256_castps_si256(rows)), rows);
    }
    // {x[1], ..., x[7], top}.
    static Reg shift_in(Reg x, float top) {
        const __m256i down = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
        return _mm256_blend_ps(_mm256_permutevar8x32_ps(x, down), _mm256_set1_ps(top), 0x80);
    }
    static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
    static Reg min(Reg a, Reg b) { return _mm256_min_ps(a, b); }
    static Reg select(Mask m, Reg a, Reg b) { return _mm256_blendv_ps(b, a, m); }
    static float lane0(Reg x) { return _mm256_cvtss_f32(x); }
};

}  // namespace

void sweep_avx2(const DiagonalCosts &costs, const SweepShape &shape, SweepJob *jobs, size_t count,
                float *scratch) {
    run_sweeps<Avx2>(costs, shape, jobs, count, scratch);
}

}  // namespace trellisk
