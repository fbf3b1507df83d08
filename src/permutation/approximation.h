// The process-wide proof of the approximate costs: their error, the library's monotony, its state.
#pragma once

#include <cmath>
#include <cstdint>

#include "bounds.h"

namespace trellisk {

class TrialPlan;
class WorkerPool;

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

// Whether this process may use the approximate costs, and how far they are
// from library_cost at most (approx_log.h). Proven by measuring every one of
// the 2^24 entries, never assumed.
struct Approximation {
    bool proven = false;
    double delta = 0.0;
};
Approximation approximation();

// Whether the cheap bound may be taken: once the proof has measured the
// library's logf monotone to within the widening (cheapest_library_cost).
// Until then, and from then on where it is not, the bound is left out.
bool cheap_bound_holds();

// Proves the approximation on the pool, once per process, as soon as the
// calls' trials would have taken enough library logarithms for the 2^24 of
// the check to pay off; until then (or when the check fails) trials use
// library costs, and (until then, or when monotony fails) no cheap bound.
void prepare_bounded_trials(WorkerPool &pool, const TrialPlan &plan, uint64_t n_runs);

// The same for trials of any plans that would take `logarithms` library
// logarithms between them. Must not be called from a piece of the pool's work.
void prepare_bounded_trials(WorkerPool &pool, double logarithms);

}  // namespace trellisk
