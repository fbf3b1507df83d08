// The kernel family's table, the choice of arithmetic, and the bridge from a cost table to a
// kernel.
#include "kernels.h"

#include <cmath>
#include <new>

#include "pairing.h"

namespace trellisk {

namespace {

const IsaImplementation<kernels::Kernel> kKernels[] = {
    {Isa::portable, kernels::run_portable},
#if defined(TRELLISK_X86_ISAS)
    {Isa::avx2, kernels::run_avx2},
    {Isa::avx512, kernels::run_avx512},
#endif
};

const IsaImplementation<ShiftsKernel> kShiftsKernels[] = {
    {Isa::portable, {kernels::kPortableLanes, kernels::shifts_portable}},
#if defined(TRELLISK_X86_ISAS)
    {Isa::avx2, {kernels::kAvx2Lanes, kernels::shifts_avx2}},
    {Isa::avx512, {kernels::kAvx512Lanes, kernels::shifts_avx512}},
#endif
};

kernels::KernelResult run(const kernels::KernelArgs &args, Isa isa) {
    const kernels::KernelResult result = kernel_for(isa)(args);
    if (result.out_of_memory) throw std::bad_alloc();
    return result;
}

}  // namespace

kernels::KernelArgs kernel_arguments(const CostTable &costs, uint64_t k, float gamma,
                                     Arithmetic arithmetic) {
    kernels::KernelArgs args{};
    args.costs = costs.row(0);
    args.stride = costs.stride();
    args.length = costs.length();
    args.n = costs.n();
    args.k = k;
    args.gamma = gamma;
    args.arithmetic = arithmetic;
    return args;
}

// The fast arithmetic needs only that no cell is NaN, and that holds for
// every finite gamma whatever the costs (NaN, +-inf and overflowing sums
// included). The borders j * gamma are not NaN: j is finite, and an overflow
// gives +-inf. Inside, A = T[e-1][j] + gamma is NaN only when T[e-1][j] is,
// since x + gamma with gamma finite is NaN only for a NaN x; and a cell is NaN
// only when A is. So by induction no cell is NaN. Candidate D may well be NaN
// (a NaN cost, or +inf + -inf), and the vector minimum passes over it exactly
// as the reference does; see cell() in kernel_impl.h.
bool fast_arithmetic_applies(float gamma) { return std::isfinite(gamma); }

Arithmetic arithmetic_for(float gamma) {
    if (!fast_arithmetic_applies(gamma)) return Arithmetic::exact;
    return gamma == 0.0f ? Arithmetic::fast_zero_gap : Arithmetic::fast;
}

kernels::Kernel kernel_for(Isa isa) { return implementation_for(kKernels, isa); }

ShiftsKernel shifts_kernel_for(Isa isa) { return implementation_for(kShiftsKernels, isa); }

float min_statistic_with(const CostTable &costs, uint64_t k, float gamma, Isa isa,
                         Arithmetic arithmetic) {
    kernels::KernelArgs args = kernel_arguments(costs, k, gamma, arithmetic);
    args.stop_at_threshold = false;
    return canonical_nan(run(args, isa).minimum);
}

LocatedStatistic located_statistic_with(const CostTable &costs, uint64_t k, float gamma, Isa isa,
                                        Arithmetic arithmetic) {
    kernels::KernelArgs args = kernel_arguments(costs, k, gamma, arithmetic);
    args.stop_at_threshold = false;
    args.locate = true;
    const kernels::KernelResult result = run(args, isa);
    if (std::isnan(result.minimum)) return {canonical_nan(result.minimum), std::nullopt};
    return {result.minimum, ScoreCell{result.window, result.shift}};
}

bool any_at_or_below_with(const CostTable &costs, uint64_t k, float gamma, float threshold, Isa isa,
                          Arithmetic arithmetic) {
    return !std::isnan(
        first_at_or_below_with(costs, 0, costs.length(), k, gamma, threshold, isa, arithmetic));
}

float first_at_or_below_with(const CostTable &costs, size_t first, size_t length, uint64_t k,
                             float gamma, float threshold, Isa isa, Arithmetic arithmetic) {
    kernels::KernelArgs args = kernel_arguments(costs, k, gamma, arithmetic);
    args.costs = costs.row(first);
    args.length = length;
    args.stop_at_threshold = true;
    args.threshold = threshold;
    const kernels::KernelResult result = run(args, isa);
    return result.found ? result.minimum : __builtin_nanf("");
}

}  // namespace trellisk
