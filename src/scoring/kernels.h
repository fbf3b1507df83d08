// The alignment kernel family: which arithmetic a gamma allows, and runs on a chosen instruction
// set.
#pragma once

#include <cstdint>

#include "cost_table.h"
#include "kernel_entry.h"
#include "located.h"
#include "platform/isa.h"

namespace trellisk {

using kernels::Arithmetic;

// Whether no cell of any alignment can be NaN, so that the fast arithmetic is
// exact for every cost table: exactly when gamma is finite.
bool fast_arithmetic_applies(float gamma);

// The fastest arithmetic that is exact for gamma: fast_zero_gap for +-0.0,
// fast for any other finite gamma, exact otherwise.
Arithmetic arithmetic_for(float gamma);

// The kernel of the family for a supported instruction set.
kernels::Kernel kernel_for(Isa isa);

// The same kernels run on chosen groups of consecutive shifts (the pruned
// search's exact alignments): how many shifts a job has, and the run.
struct ShiftsKernel {
    size_t lanes;
    kernels::ShiftsKernel run;
};
ShiftsKernel shifts_kernel_for(Isa isa);

// The kernel's arguments for a whole cost table.
kernels::KernelArgs kernel_arguments(const CostTable &costs, uint64_t k, float gamma,
                                     Arithmetic arithmetic);

// min_statistic, any_at_or_below and first_at_or_below (statistic.h) on the kernel of a chosen
// supported instruction set and with a chosen arithmetic, which must apply
// to gamma.
float min_statistic_with(const CostTable &costs, uint64_t k, float gamma, Isa isa,
                         Arithmetic arithmetic);
// The same, also keeping the cell of the minimum (located_min_statistic, statistic.h).
LocatedStatistic located_statistic_with(const CostTable &costs, uint64_t k, float gamma, Isa isa,
                                        Arithmetic arithmetic);
bool any_at_or_below_with(const CostTable &costs, uint64_t k, float gamma, float threshold, Isa isa,
                          Arithmetic arithmetic);
float first_at_or_below_with(const CostTable &costs, size_t first, size_t length, uint64_t k,
                             float gamma, float threshold, Isa isa, Arithmetic arithmetic);

}  // namespace trellisk
