// Which alignment kernel runs: the instruction sets compiled in, the CPU's, and TRELLISK_KERNEL.
#pragma once

#include <cstdint>

#include "cost_table.h"

namespace trellisk {

// The kernel paths, slowest first.
enum class Kernel { portable, avx2, avx512 };

// How the cells are computed; both give the same bits wherever the fast one applies.
enum class Arithmetic {
    automatic,  // the plain vector minimum when fast_arithmetic_applies, else exact
    exact,      // the NaN-skipping minimum, which is right for every input
};

// "portable", "avx2" or "avx512".
const char *kernel_name(Kernel kernel);

// Compiled into this build and supported by this CPU (and its OS).
bool kernel_supported(Kernel kernel);

// The fastest supported kernel.
Kernel best_kernel();

// The kernel that a value of TRELLISK_KERNEL selects. Unset (null), empty or
// unknown: the best supported kernel. "portable", "avx2" or "avx512" (in any
// case): that kernel if supported, else the best supported one below it, so
// asking for avx512 on an AVX2-only CPU runs avx2.
Kernel kernel_for_setting(const char *setting);

// The kernel every call uses: kernel_for_setting(getenv("TRELLISK_KERNEL")),
// read once, on the first call.
Kernel active_kernel();

// Whether no cell of any alignment can be NaN, so that the fast arithmetic is
// exact for every cost table: exactly when gamma is finite.
bool fast_arithmetic_applies(float gamma);

// min_statistic and any_at_or_below (statistic.h) on a chosen kernel, which
// must be supported, and with a chosen arithmetic.
float min_statistic_with(const CostTable &costs, uint64_t k, float gamma, Kernel kernel,
                         Arithmetic arithmetic);
bool any_at_or_below_with(const CostTable &costs, uint64_t k, float gamma, float threshold,
                          Kernel kernel, Arithmetic arithmetic);

}  // namespace trellisk
