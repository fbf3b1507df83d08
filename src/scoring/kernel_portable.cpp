// Un-accelerated alignment kernel that works on every CPU: four shifts per vector in plain C++.
#include "kernel_impl.h"

namespace trellisk::kernels {
namespace {

// Four floats as a GCC/Clang vector type, which compiles to the baseline SIMD
// of whatever the target is (SSE2 on x86-64) or to scalar code. Comparisons
// give lane masks, and ?: selects lane by lane.
struct Portable {
    using Reg = float __attribute__((vector_size(16)));
    static constexpr int kLanes = static_cast<int>(kPortableLanes);
    // Band rows: two banks of 5 leave room in 16 SSE registers.
    static constexpr int kBand = 5;
    // Steps between two reductions of the columns mod n (see kCostPad).
    static constexpr size_t kSegment = 64;

    static Reg load(const float *p) {
        Reg r;
        __builtin_memcpy(&r, p, sizeof r);
        return r;
    }
    static Reg loadu(const float *p) { return load(p); }
    static void store(float *p, Reg v) { __builtin_memcpy(p, &v, sizeof v); }
    static void storeu(float *p, Reg v) { store(p, v); }
    static Reg set1(float x) { return Reg{x, x, x, x}; }
    static Reg add(Reg a, Reg b) { return a + b; }
    // a < b ? a : b lane by lane, b when either is NaN.
    static Reg min(Reg a, Reg b) { return a < b ? a : b; }
    // y < x ? y : x, and y where x is NaN.
    static Reg nan_min(Reg x, Reg y) { return x != x ? y : (y < x ? y : x); }
};

}  // namespace

KernelResult run_portable(const KernelArgs &args) { return run_kernel<Portable>(args); }

bool shifts_portable(const KernelArgs &args, const ShiftsJob *jobs, size_t count, float *values) {
    return align_shifts<Portable>(args, jobs, count, values);
}

}  // namespace trellisk::kernels
