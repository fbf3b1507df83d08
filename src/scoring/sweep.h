// Alignment sweeps for the permutation trials: costs laid out by diagonal, bounds and exact values.
#pragma once

// A sweep computes one alignment table of a window of k token positions
// against `columns` consecutive key rows (cyclically), gap cost 0:
//
//   T[0][j] = T[e][0] = 0,
//   T[e][j] = min(min(c(e, j) + T[e-1][j-1], T[e][j-1]), T[e-1][j]),
//   c(e, j) = cost of position window + e - 1 with key row (first_row + j - 1) mod n,
//
// and yields T[k][columns]. With columns = k that is the alignment of one
// shift, exactly as the statistic computes it (gap cost 0 makes the
// candidates A and B the neighbours themselves, and no cell is NaN or -0.0,
// so the order of the minima does not change a bit). With columns > k it is a
// lower bound for a group of shifts, and with a band it is an upper bound of
// one shift; the trials explain both. In a banded sweep the interior cells
// with |j - e| > band are +inf.
//
// A whole table may also charge a cost `gap` for each token left unpaired,
// leaving key rows unpaired for free:
//
//   T[0][j] = 0, T[e][0] = e * gap (one rounding),
//   T[e][j] = min(min(c(e, j) + T[e-1][j-1], T[e][j-1]), T[e-1][j] + gap),
//
// which is what bounds detect's groups of shifts at a gap cost other than 0
// (pruned_search.h).
//
// The lanes of a vector are k consecutive token rows, swept as a wavefront:
// at step t, the lane of band row r computes column t - r. All lanes then read
// the costs of one key-row diagonal, which the layout below stores
// contiguously.

#include <cstddef>
#include <cstdint>

#include "platform/isa.h"

namespace trellisk {

// Pairing costs for sweeps: n rows of `length` floats, where row d holds, at
// index length - 1 - pos, the cost of position pos with key row
// (d - pos) mod n. Reading one row from right to left walks down the positions
// while the key row stays on one diagonal.
struct DiagonalCosts {
    const float *costs;
    size_t length;  // token positions
    uint64_t n;     // key rows
};

// Where an entry lives in DiagonalCosts::costs.
inline size_t diagonal_index(size_t length, uint64_t n, size_t pos, uint64_t row) {
    return static_cast<size_t>((row + pos) % n) * length + (length - 1 - pos);
}

// Sixteen consecutive positions' entries (or costs, as bits) into the
// diagonal layout at once: table[d * width + lane] = block[lane * n + d] for
// d < n and lane < 16, where `table` is the stripe's first index in row 0 and
// width >= 16 (the trials' draws, bounded_draw.cpp). Nothing else is written.
using StripeWrite = void (*)(const uint32_t *block, size_t n, uint32_t *table, size_t width);

void write_stripe_portable(const uint32_t *block, size_t n, uint32_t *table, size_t width);
void write_stripe_avx512(const uint32_t *block, size_t n, uint32_t *table, size_t width);
StripeWrite stripe_write_for(Isa isa);
StripeWrite active_stripe_write();

// Deliberately plain: word by word.
void write_stripe_reference(const uint32_t *block, size_t n, uint32_t *table, size_t width);

// The widest band a sweep takes.
constexpr long kMaxSweepBand = 48;

struct SweepShape {
    size_t k;          // rows of the table (the window length), 1 <= k <= length
    size_t columns;    // 1 <= columns
    long band;         // half width of the band, 0 .. kMaxSweepBand, or -1 for the whole table
    float gap = 0.0f;  // cost of an unpaired token: finite, and 0 unless band is -1
    // Columns of the last row that a job with `tapped` set reports, each at
    // most `columns`: T[k][c] is the same table over its first c columns
    // alone, since no cell reads a column to its right.
    const size_t *taps = nullptr;
    size_t tap_count = 0;
};

struct SweepJob {
    size_t window;            // first position of the window, window + k <= length
    uint64_t first_row;       // key row of column 1, below n
    float value;              // T[k][columns], set by the sweep
    float *tapped = nullptr;  // when set, receives T[k][taps[i]] for i < tap_count
};

// The most jobs a sweep runs interleaved with AVX2 or AVX-512, and on the
// portable path: a call of that many jobs costs little more than one of a
// single job, whose steps wait on each other (sweep_impl.h).
constexpr size_t kSweepJobsVector = 6;
constexpr size_t kSweepJobsPortable = 4;
size_t sweep_jobs_at_once(Isa isa);

// Runs every job (the same shape for all) and sets its value. Scratch must
// hold sweep_scratch_floats(shape) floats.
using Sweep = void (*)(const DiagonalCosts &costs, const SweepShape &shape, SweepJob *jobs,
                       size_t count, float *scratch);

size_t sweep_scratch_floats(const SweepShape &shape);

void sweep_portable(const DiagonalCosts &costs, const SweepShape &shape, SweepJob *jobs,
                    size_t count, float *scratch);
void sweep_avx2(const DiagonalCosts &costs, const SweepShape &shape, SweepJob *jobs, size_t count,
                float *scratch);
void sweep_avx512(const DiagonalCosts &costs, const SweepShape &shape, SweepJob *jobs, size_t count,
                  float *scratch);

// The family's implementation for a supported instruction set, and the one
// for active_isa(), chosen once.
Sweep sweep_for(Isa isa);
Sweep active_sweep();

// Deliberately plain: the whole table of one job, row by row; with `tapped`,
// also the shape's taps of its last row, as SweepJob::tapped.
float sweep_reference(const DiagonalCosts &costs, const SweepShape &shape, size_t window,
                      uint64_t first_row, float *tapped = nullptr);

}  // namespace trellisk
