// AVX-512 alignment kernel: sixteen shifts per vector. Only this file is compiled with -mavx512f.
// GCC 12 reports the deliberately undefined pass-through operand inside its
// own AVX-512 intrinsics (`__m512 __Y = __Y;`) as maybe uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "kernel_impl.h"

namespace trellisk::kernels {
namespace {

struct Avx512 {
    using Reg = __m512;
    static constexpr int kLanes = static_cast<int>(kAvx512Lanes);
    // Band rows: two banks of 8 take 16 of the 32 registers, and 8 rows of
    // 4 operations per step keep both vector ports busy through the chain.
    static constexpr int kBand = 8;
    // Steps between two reductions of the columns mod n (see kCostPad).
    static constexpr size_t kSegment = 64;

    static Reg load(const float *p) { return _mm512_load_ps(p); }
    static Reg loadu(const float *p) { return _mm512_loadu_ps(p); }
    static void store(float *p, Reg v) { _mm512_store_ps(p, v); }
    static void storeu(float *p, Reg v) { _mm512_storeu_ps(p, v); }
    static Reg set1(float x) { return _mm512_set1_ps(x); }
    static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
    // vminps: a < b ? a : b, so b when either is NaN and when they compare equal.
    static Reg min(Reg a, Reg b) { return _mm512_min_ps(a, b); }
    // y < x ? y : x where x is a number, y where x is NaN.
    static Reg nan_min(Reg x, Reg y) {
        return _mm512_mask_min_ps(y, _mm512_cmp_ps_mask(x, x, _CMP_ORD_Q), y, x);
    }
};

}  // namespace

KernelResult run_avx512(const KernelArgs &args) { return run_kernel<Avx512>(args); }

bool shifts_avx512(const KernelArgs &args, const ShiftsJob *jobs, size_t count, float *values) {
    return align_shifts<Avx512>(args, jobs, count, values);
}

}  // namespace trellisk::kernels
