// What the dispatcher hands to the instruction-set specific alignment kernels.
#pragma once

// This header is included by translation units built with their own
// instruction-set flags, so it holds declarations and plain data only: no
// inline function that one of them could emit with instructions another CPU
// lacks.

#include <cstddef>
#include <cstdint>

namespace trellisk::kernels {

// Columns kept after the n costs of each cost-table row, filled cyclically
// (column c holds C[c mod n]). A kernel reads at most
// (rows per band) + (steps per segment) + (lanes) - 2 of them.
constexpr size_t kCostPad = 96;

// How a kernel computes its cells. Each gives the reference's bits wherever it
// applies; cell() in kernel_impl.h says why, arithmetic_for() which applies.
enum class Arithmetic {
    exact,          // NaN-skipping minima: right for every input
    fast,           // plain vector minima: only where no cell can be NaN (finite gamma)
    fast_zero_gap,  // fast, with the gap additions left out: only for gamma = +-0.0
};

// One run of the kernel over a finished cost table.
struct KernelArgs {
    const float *costs;  // row 0, column 0
    size_t stride;       // floats from one row to the next, at least n + kCostPad
    size_t length;       // rows (token positions)
    uint64_t n;          // shifts; 1 <= n
    uint64_t k;          // window length; 1 <= k <= length
    float gamma;
    Arithmetic arithmetic;
    // With stop_at_threshold set, the run stops at the first (window, shift)
    // value <= threshold and reports it; otherwise it folds every value.
    bool stop_at_threshold;
    float threshold;
    // Without stop_at_threshold: also keep where the fold's minimum is.
    bool locate;
};

struct KernelResult {
    // Without stop_at_threshold the row-major NaN-skipping fold; with it, and
    // found, the value that stopped the run.
    float minimum;
    bool found;          // some value <= threshold; only when stop_at_threshold
    bool out_of_memory;  // the scratch rows could not be allocated; nothing else is set
    // With locate, and a minimum that is not NaN: the earliest cell of the fold
    // that holds it, its window's first position and its shift.
    size_t window;
    uint64_t shift;
};

using Kernel = KernelResult (*)(const KernelArgs &args);

// The kernel family, one file each (kernel_<isa>.cpp), listed in kernels.cpp.
KernelResult run_portable(const KernelArgs &args);
KernelResult run_avx2(const KernelArgs &args);
KernelResult run_avx512(const KernelArgs &args);

// Shifts per vector of each kernel: the shifts that one alignment run computes at once.
constexpr size_t kPortableLanes = 4;
constexpr size_t kAvx2Lanes = 8;
constexpr size_t kAvx512Lanes = 16;

// Lanes consecutive shifts of one window: lane q is shift first_shift + q,
// or first_shift + q - n past n.
struct ShiftsJob {
    size_t window;         // below args.length - args.k + 1
    uint64_t first_shift;  // below args.n
};

// The values of every job's shifts, exactly as run() computes them, job j's
// lane q at values[j * lanes + q]; the arguments' stop_at_threshold and
// threshold are not read. False when the scratch rows cannot be allocated.
using ShiftsKernel = bool (*)(const KernelArgs &args, const ShiftsJob *jobs, size_t count,
                              float *values);

bool shifts_portable(const KernelArgs &args, const ShiftsJob *jobs, size_t count, float *values);
bool shifts_avx2(const KernelArgs &args, const ShiftsJob *jobs, size_t count, float *values);
bool shifts_avx512(const KernelArgs &args, const ShiftsJob *jobs, size_t count, float *values);

}  // namespace trellisk::kernels
