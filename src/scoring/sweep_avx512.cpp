// Sweeps of sixteen token rows per vector; only this file is compiled with -mavx512f.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "sweep_impl.h"

namespace trellisk {
namespace {

struct Avx512 {
    using Reg = __m512;
    using Mask = __mmask16;
    static constexpr long kLanes = 16;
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

void sweep_avx512(const DiagonalCosts &costs, const SweepShape &shape, SweepJob *jobs, size_t count,
                  float *scratch) {
    run_sweeps<Avx512>(costs, shape, jobs, count, scratch);
}

}  // namespace trellisk
