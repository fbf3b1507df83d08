// AVX2 alignment kernel: eight shifts per vector. Only this file is compiled with -mavx2.
#include <immintrin.h>

#include "kernel_impl.h"

namespace trellisk::kernels {
namespace {

struct Avx2 {
    using Reg = __m256;
    static constexpr int kLanes = static_cast<int>(kAvx2Lanes);
    // Band rows: two banks of 5 fit in the 16 registers with room to work;
    // 4 or 6 rows measured slower.
    static constexpr int kBand = 5;
    // Steps between two reductions of the columns mod n (see kCostPad).
    static constexpr size_t kSegment = 64;

    static Reg load(const float *p) { return _mm256_load_ps(p); }
    static Reg loadu(const float *p) { return _mm256_loadu_ps(p); }
    static void store(float *p, Reg v) { _mm256_store_ps(p, v); }
    static void storeu(float *p, Reg v) { _mm256_storeu_ps(p, v); }
    static Reg set1(float x) { return _mm256_set1_ps(x); }
    static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
    // vminps: a < b ? a : b, so b when either is NaN and when they compare equal.
    static Reg min(Reg a, Reg b) { return _mm256_min_ps(a, b); }
    // y < x ? y : x, and y where x is NaN.
    static Reg nan_min(Reg x, Reg y) {
        return _mm256_blendv_ps(_mm256_min_ps(y, x), y, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    }
};

}  // namespace

KernelResult run_avx2(const KernelArgs &args) { return run_kernel<Avx2>(args); }

bool shifts_avx2(const KernelArgs &args, const ShiftsJob *jobs, size_t count, float *values) {
    return align_shifts<Avx2>(args, jobs, count, values);
}

}  // namespace trellisk::kernels
