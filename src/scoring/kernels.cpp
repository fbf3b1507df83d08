// Kernel selection, made once per process, and the bridge from a cost table to the chosen kernel.
#include "kernels.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <new>

#include "kernel_entry.h"

namespace trellisk {

const char *kernel_name(Kernel kernel) {
    switch (kernel) {
        case Kernel::avx2:
            return "avx2";
        case Kernel::avx512:
            return "avx512";
        case Kernel::portable:
            break;
    }
    return "portable";
}

namespace {

bool cpu_has(Kernel kernel) {
#if defined(TRELLISK_X86_KERNELS)
    // These also check that the OS saves the vector registers.
    __builtin_cpu_init();
    switch (kernel) {
        case Kernel::portable:
            return true;
        case Kernel::avx2:
            return __builtin_cpu_supports("avx2");
        case Kernel::avx512:
            return __builtin_cpu_supports("avx512f");
    }
    return false;
#else
    return kernel == Kernel::portable;
#endif
}

}  // namespace

bool kernel_supported(Kernel kernel) {
    static const bool supported[] = {cpu_has(Kernel::portable), cpu_has(Kernel::avx2),
                                     cpu_has(Kernel::avx512)};
    return supported[static_cast<int>(kernel)];
}

Kernel best_kernel() {
    if (kernel_supported(Kernel::avx512)) return Kernel::avx512;
    if (kernel_supported(Kernel::avx2)) return Kernel::avx2;
    return Kernel::portable;
}

Kernel kernel_for_setting(const char *setting) {
    Kernel wanted = best_kernel();
    if (setting != nullptr) {
        for (Kernel k : {Kernel::portable, Kernel::avx2, Kernel::avx512})
            if (strcasecmp(setting, kernel_name(k)) == 0) wanted = k;
    }
    while (!kernel_supported(wanted)) wanted = static_cast<Kernel>(static_cast<int>(wanted) - 1);
    return wanted;
}

Kernel active_kernel() {
    static const Kernel chosen = kernel_for_setting(std::getenv("TRELLISK_KERNEL"));
    return chosen;
}

// The fast arithmetic needs only that no cell is NaN, and that holds for
// every finite gamma whatever the costs (NaN, +-inf and overflowing sums
// included). The borders j * gamma are not NaN: j is finite, and an overflow
// gives +-inf. Inside, A = T[e-1][j] + gamma is NaN only when T[e-1][j] is,
// since x + gamma with gamma finite is NaN only for a NaN x; and a cell is NaN
// only when A is. So by induction no cell is NaN. Candidate D may well be NaN
// (a NaN cost, or +inf + -inf), and the vector minimum passes over it exactly
// as the reference does; see align_tile.
bool fast_arithmetic_applies(float gamma) { return std::isfinite(gamma); }

namespace {

kernels::KernelResult run(const kernels::KernelArgs &args, Kernel kernel) {
    kernels::KernelResult result;
    switch (kernel) {
#if defined(TRELLISK_X86_KERNELS)
        case Kernel::avx512:
            result = kernels::run_avx512(args);
            break;
        case Kernel::avx2:
            result = kernels::run_avx2(args);
            break;
#endif
        default:
            result = kernels::run_portable(args);
            break;
    }
    if (result.out_of_memory) throw std::bad_alloc();
    return result;
}

kernels::KernelArgs arguments(const CostTable &costs, uint64_t k, float gamma,
                              Arithmetic arithmetic) {
    kernels::KernelArgs args{};
    args.costs = costs.row(0);
    args.stride = costs.stride();
    args.length = costs.length();
    args.n = costs.n();
    args.k = k;
    args.gamma = gamma;
    args.fast = arithmetic == Arithmetic::automatic && fast_arithmetic_applies(gamma);
    return args;
}

}  // namespace

float min_statistic_with(const CostTable &costs, uint64_t k, float gamma, Kernel kernel,
                         Arithmetic arithmetic) {
    kernels::KernelArgs args = arguments(costs, k, gamma, arithmetic);
    args.stop_at_threshold = false;
    return run(args, kernel).minimum;
}

bool any_at_or_below_with(const CostTable &costs, uint64_t k, float gamma, float threshold,
                          Kernel kernel, Arithmetic arithmetic) {
    kernels::KernelArgs args = arguments(costs, k, gamma, arithmetic);
    args.stop_at_threshold = true;
    args.threshold = threshold;
    return run(args, kernel).found;
}

}  // namespace trellisk
