// The bounds of the bounded trials, as small pure functions; bounds.h has their derivations.
#include "bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "scoring/aligned.h"
#include "scoring/cost_table.h"
#include "scoring/pairing.h"

namespace trellisk {

double rounding_gamma(uint64_t k) {
    const double ku = static_cast<double>(k) * 0x1p-24;
    return ku / (1.0 - ku);
}

double approximation_margin(uint64_t k, double delta, float t) {
    const double gamma = rounding_gamma(k);
    return (static_cast<double>(k) * delta + 2.0 * gamma * std::fabs(static_cast<double>(t))) /
               (1.0 - 2.0 * gamma) * (1.0 + 0x1p-10) +
           std::numeric_limits<double>::denorm_min();
}

float widened_cost(float library) {
    return static_cast<float>(static_cast<double>(library) * (1.0 + 0x1p-20));
}

double window_lower_bound(const float *cheapest, size_t length, uint64_t k) {
    if (k > kLongestBoundedWindow) return -std::numeric_limits<double>::infinity();
    double window = 0.0, widest = 0.0;
    for (size_t pos = 0; pos < length; ++pos) {
        window += cheapest[pos] < 0.0f ? -static_cast<double>(cheapest[pos]) : 0.0;
        if (pos >= k) {
            const float leaving = cheapest[pos - k];
            window -= leaving < 0.0f ? -static_cast<double>(leaving) : 0.0;
        }
        if (pos + 1 >= k && window > widest) widest = window;
    }
    return -widest * lower_bound_widening(k, length);
}

double lower_bound_widening(uint64_t k, size_t length) {
    return 1.0 + rounding_gamma(k) + 4.0 * static_cast<double>(length) * 0x1p-53 + 1e-12;
}

float float_at_or_below(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -kInfinity);
    return f;
}

ChunkGeometry chunk_geometry(const TrialShape &shape, const ChunkBudget &budget) {
    ChunkGeometry g{};
    const size_t length = shape.length;
    const uint128 n = shape.n, k = shape.k;
    g.by_rows = k < kRowsBelow;
    g.windows = length - static_cast<size_t>(k) + 1;
    g.distinct = shape.distinct;
    // Positions whose costs the table budget holds; a chunk of w windows has
    // w + k - 1 of them. At least min(windows, k) windows, so that the k - 1
    // positions two chunks share are at most about half of each.
    const uint128 row_bytes = sizeof(float) * (n + (g.by_rows ? CostTable::kWrapPad : 0));
    const uint128 fit = budget.table_bytes / row_bytes;
    uint128 windows = fit > k - 1 ? fit - (k - 1) : 1;
    windows = std::max(windows, std::min<uint128>(g.windows, k));
    g.chunk_windows = static_cast<size_t>(std::min<uint128>(windows, g.windows));
    const uint128 group_bytes =
        groups_of_a_window(shape.n) * (2 * sizeof(ShiftGroup) + sizeof(SweepJob) + sizeof(size_t));
    g.batch_windows = static_cast<size_t>(
        std::clamp<uint128>(budget.batch_bytes / group_bytes, 1, g.chunk_windows));
    // Each id's costs (by rows) or entries (by diagonal), kept through a
    // trial of more than one chunk where they take no more room than the
    // chunk's table or an eighth of all positions' costs: then ids repeat so
    // often that drawing them again wherever they occur would cost more than
    // copying them. Within one chunk a repeated id is copied anyway by rows;
    // by diagonal a trial of one chunk keeps each id's costs where some
    // position repeats an id (or lies outside), in no more room than the
    // table's, so that no id is drawn or costed twice.
    const uint128 id_bytes = static_cast<uint128>(g.distinct) * n * sizeof(float);
    const uint128 table_bytes = (g.chunk_windows + k - 1) * row_bytes;
    const bool one_chunk = g.chunk_windows == g.windows;
    g.kept = one_chunk ? !g.by_rows && g.distinct < length
                       : id_bytes <= std::max(table_bytes, length * n * sizeof(float) / 8);
    return g;
}

uint128 groups_of_a_window(uint64_t n) { return (static_cast<uint128>(n) + 3) / 4; }

uint128 aligned_bytes(uint128 floats) {
    const uint128 bytes = (floats * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
    return bytes == 0 ? kAlignment : bytes;
}

uint128 kernel_scratch_bytes(uint64_t n, uint64_t k) {
    constexpr uint128 kLanes = 16, kBand = 8;
    return aligned_bytes((static_cast<uint128>(k) + 1 + kBand) * kLanes) +
           aligned_bytes(static_cast<uint128>(n) + kLanes);
}

namespace {

uint64_t saturated(uint128 bytes) {
    return bytes > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(bytes);
}

}  // namespace

uint64_t full_trial_bytes(size_t length, uint64_t n, uint64_t k) {
    return saturated(aligned_bytes(static_cast<uint128>(length) * (n + CostTable::kWrapPad)) +
                     static_cast<uint128>(length) * sizeof(float) + kernel_scratch_bytes(n, k));
}

size_t draw_run_words(uint64_t n) {
    if (n > kDrawRun / 2) return 0;
    const size_t row = static_cast<size_t>((n + 3) / 4 * 4);
    return row > kDrawRun / 2 ? 0 : kDrawRun / row * row;
}

uint64_t bounded_trial_bytes(const TrialShape &shape, const ChunkBudget &budget) {
    const ChunkGeometry g = chunk_geometry(shape, budget);
    const uint128 length = shape.length, n = shape.n, k = shape.k, distinct = g.distinct;
    const uint128 positions = g.chunk_windows + k - 1;
    const uint128 row_floats = n + (g.by_rows ? CostTable::kWrapPad : 0);
    uint128 bytes = aligned_bytes(positions * row_floats)            // the chunk's costs
                    + ((n + 3) / 4 * 4) * sizeof(uint32_t)           // a row of words
                    + draw_run_words(shape.n) * sizeof(uint32_t)     // a run of them
                    + positions * sizeof(float)                      // its cheapest costs
                    + length * sizeof(size_t)                        // each position's id
                    + distinct * (sizeof(size_t) + sizeof(uint64_t)  // each id's first position,
                                  + sizeof(float));                  // trial drawn in, cheapest
    if (g.kept) {
        bytes += aligned_bytes(distinct * n)     // each id's costs or entries
                 + distinct * sizeof(uint64_t);  // and the trial they are of
    }
    if (g.by_rows) {
        bytes += distinct * (sizeof(uint64_t) + sizeof(size_t))  // each id's chunk and row
                 + positions * sizeof(size_t)                    // the rows to convert
                 + kernel_scratch_bytes(shape.n, shape.k);
    } else {
        const uint128 groups = g.batch_windows * groups_of_a_window(shape.n);
        const SweepShape widest{static_cast<size_t>(k),
                                static_cast<size_t>(std::min<uint128>(kGroupSizes[0], n) + k - 1),
                                -1};
        bytes += 16 * n * sizeof(uint32_t)                       // a stripe
                 + sweep_scratch_floats(widest) * sizeof(float)  // the sweeps' scratch
                 + groups * sizeof(ShiftGroup)                   // open
                 + std::max<uint128>(groups, kMostNewGroups) *   // new, waiting, jobs
                       (sizeof(ShiftGroup) + sizeof(size_t) + sizeof(SweepJob));
    }
    return saturated(bytes);
}

}  // namespace trellisk
