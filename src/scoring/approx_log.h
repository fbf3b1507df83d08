// Approximate pairing costs of drawn key entries: a vectorised logarithm, its family and its error.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/isa.h"

namespace trellisk {

// A drawn key entry is j * 2^-24 for an integer 0 <= j < 2^24, and its
// pairing cost is logf(1 - j * 2^-24), the difference being exact. These
// functions approximate that logarithm without the library: x = 1 - j 2^-24
// is split as 2^e (1 + f) with 1 + f in [sqrt(1/2), sqrt(2)), and
// ln x = e ln 2 + f - f^2 / 2 + f^3 P(f) with a fitted cubic P. Every
// operation is single precision and rounded on its own, in the same order in
// every implementation, so all of them give the same bits. How far they are
// from this machine's logf is not assumed: measure_log_error measures it.

// The library's cost of entry j (logf, as the full computation takes it).
float library_cost(uint32_t j);

// A cost taken down by 2^-20 of itself: library * (1 + 2^-20), rounded.
float widened_cost(float library);

// A value no higher than the library cost of any entry i <= j: 1 - u is
// smallest at the largest u, and a logf that is monotone to within 2 ulps
// (any libm within 1 ulp of ln is) is covered by the widening. Whether this
// machine's logf is, measure_log_error measures.
inline float cheapest_library_cost(uint32_t j) { return widened_cost(library_cost(j)); }

// The approximation of entry j, one value at a time: the deliberately plain
// reference of the family.
float approximate_cost(uint32_t j);

// costs[i] = approximate_cost(entries[i]) for i < count. entries and costs
// may be the same memory (the entries' bits are read before the cost is
// written over them).
using ApproximateCosts = void (*)(const uint32_t *entries, size_t count, float *costs);

void approximate_costs_portable(const uint32_t *entries, size_t count, float *costs);
void approximate_costs_avx2(const uint32_t *entries, size_t count, float *costs);
void approximate_costs_avx512(const uint32_t *entries, size_t count, float *costs);

// The family's implementation for a supported instruction set, and the one
// for active_isa(), chosen once.
ApproximateCosts approximate_costs_for(Isa isa);
ApproximateCosts active_approximate_costs();

// Whether library costs in the order of their entries keep the widened cost
// of each at or below the library cost of every entry before it, as
// cheapest_library_cost needs; over a range, or over consecutive ranges.
struct Monotony {
    float lowest = INFINITY;    // the lowest library cost so far
    float highest = -INFINITY;  // the highest widened cost so far
    bool holds = true;

    void add(float library) {
        lowest = std::fmin(lowest, library);
        const float widened = widened_cost(library);
        highest = std::fmax(highest, widened);
        // NaN fails the comparison, and so the check.
        if (!(widened <= lowest)) holds = false;
    }
    // This range, then the one right after it.
    void then(const Monotony &later) {
        holds = holds && later.holds && later.highest <= lowest;
        lowest = std::fmin(lowest, later.lowest);
        highest = std::fmax(highest, later.highest);
    }
};

// What the approximation does on the entries first .. end - 1 (end <= 2^24):
// its largest distance from library_cost, whether every approximate and
// every library cost there is at most 0, as the trials' bounds need, and the
// library costs' monotony, as the cheap bound needs.
struct LogError {
    double delta = 0.0;
    bool nonpositive = true;
    Monotony monotony;
};
LogError measure_log_error(uint32_t first, uint32_t end);

// Every entry a trial can draw.
constexpr uint32_t kEntries = uint32_t{1} << 24;

}  // namespace trellisk
