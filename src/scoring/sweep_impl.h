// The wavefront sweep, written once over a vector type and compiled once per instruction set.
#pragma once

// Included only by the sweep_<isa>.cpp files and sweep.cpp, each built with
// its own flags; everything here has internal linkage.
//
// Lane l of a vector is band row r = L - 1 - l (so the band's top row is the
// last lane and its bottom row lane 0), token row e = e0 + 1 + r, and at step
// t it holds column j = t - r. Its neighbours are then
//   left = T[e][j-1]   its own lane at step t - 1,
//   up   = T[e-1][j]   lane l + 1 at step t - 1, or for the top lane the row
//                      above the band, kept in `top` (one float per column),
//   diag = T[e-1][j-1] what `up` was at step t - 1,
// and its cost is entry (pos, (first_row + j - 1) mod n) with
// pos = window + e - 1, which lies in DiagonalCosts row
// (first_row + window + e0 + t - 1) mod n, the same for every lane, at index
// length - window - e0 - L + l: one contiguous load per step. The bottom
// lane's value is the band's output T[e0 + L][t - L + 1]; it is written over
// `top`, whose entry t - L + 1 the band has already read.
//
// k is rounded up to whole bands with dummy rows above row 1: their costs are
// +inf, so they repeat the zero row 0 and change nothing. Lanes left of
// column 1 hold the border 0. Lanes right of the last column compute values
// that only other such lanes read.
//
// Jobs run interleaved, so that the chain of one (shift-in, minimum) per step
// overlaps with the others': a call's jobs in batches of at most
// V::kMostJobs, as even as they come. A step of one job alone is mostly that
// chain's latency, so a batch of five or six costs little more than one of
// four, where four and one would cost nearly two batches of four (AVX2 and
// AVX-512: six, beyond which AVX-512's registers spill; the portable path
// four).
//
// A gapped sweep (SweepShape::gap) adds the gap to `up` in every lane but the
// dummy rows', which must go on repeating row 0, and its border lanes hold
// T[e][0] = e * gap instead of 0: the lanes of band rows that have not reached
// column 1, and, through the first step's diagonal, the row above the band.

#include <cstddef>
#include <cstdint>

#include "sweep.h"

namespace trellisk {
namespace {

inline long smaller(long a, long b) { return a < b ? a : b; }
inline long larger(long a, long b) { return a > b ? a : b; }

template <class V>
struct Geometry {
    const float *costs;
    size_t length;
    uint64_t n;
    size_t k;
    size_t columns;
    long band;
    float gap;
    const size_t *taps;
    size_t tap_count;
    size_t bands;   // of L rows
    long head;      // dummy rows in the first band
    size_t stride;  // floats of one job's top row
};

// Lanes whose column is <= 0 at step t (the border), as a lane bit set.
template <class V>
inline unsigned border_bits(long t) {
    constexpr long L = V::kLanes;
    if (t >= L) return 0;
    if (t <= 0) return (1u << L) - 1;
    return (1u << (L - t)) - 1;
}

// Band b of NI jobs. ptr[i] walks DiagonalCosts rows, one per step.
template <class V, int NI, bool Banded, bool Gapped>
void sweep_band(const Geometry<V> &g, size_t b, SweepJob *jobs, float *scratch,
                const unsigned *band_bits) {
    static_assert(!(Banded && Gapped), "a gap is for whole tables only");
    using Reg = typename V::Reg;
    using Mask = typename V::Mask;
    constexpr long L = V::kLanes;
    const long e0 = static_cast<long>(b) * L - g.head;
    const unsigned dummy_bits = b == 0 ? ((1u << L) - 1) & ~((1u << (L - g.head)) - 1) : 0;
    const Mask rows = V::mask(((1u << L) - 1) & ~dummy_bits);
    const bool all_rows = dummy_bits == 0;
    long t_first = 1, t_last = static_cast<long>(g.columns) + L - 1;
    if (Banded) {
        t_first = larger(1, e0 + 1 - g.band);
        t_last = smaller(t_last, e0 + 2 * L - 1 + g.band);
    }
    const float *const end = g.costs + g.n * g.length;
    const long wrap = static_cast<long>(g.n * g.length);
    const float *ptr[NI];
    float *top[NI];
    Reg cur[NI], upp[NI];
#pragma GCC unroll 6
    for (int i = 0; i < NI; ++i) {
        top[i] = scratch + i * g.stride;
        const long first = static_cast<long>((jobs[i].first_row + jobs[i].window) % g.n);
        long d = (first + e0 + t_first - 1) % static_cast<long>(g.n);
        if (d < 0) d += static_cast<long>(g.n);
        ptr[i] = g.costs + static_cast<size_t>(d) * g.length +
                 (static_cast<long>(g.length) - static_cast<long>(jobs[i].window) - e0 - L);
    }
    if (Banded) {
        // The state before the first step: border and dummy lanes 0, others
        // outside the band (+inf).
        const unsigned kept = dummy_bits;
        const Reg before2 =
            V::select(V::mask(border_bits<V>(t_first - 2) | kept), V::zero(), V::inf());
        const Reg before1 =
            V::select(V::mask(border_bits<V>(t_first - 1) | kept), V::zero(), V::inf());
#pragma GCC unroll 6
        for (int i = 0; i < NI; ++i) {
            upp[i] = V::shift_in(before2, top[i][t_first - 1]);
            cur[i] = before1;
        }
        const long x0 = e0 + 1 - g.band;
        for (long t = t_first; t <= t_last; ++t) {
            const Mask zero = V::mask(border_bits<V>(t));
            const Mask keep = V::mask(band_bits[t - x0] | dummy_bits);
#pragma GCC unroll 6
            for (int i = 0; i < NI; ++i) {
                const Reg cost = all_rows ? V::load(ptr[i]) : V::load_rows(ptr[i], rows);
                const Reg up = V::shift_in(cur[i], top[i][t]);
                Reg c = V::min(V::min(V::add(cost, upp[i]), cur[i]), up);
                c = V::select(zero, V::zero(), V::select(keep, c, V::inf()));
                if (t >= L) top[i][t - L + 1] = V::lane0(c);
                upp[i] = up;
                cur[i] = c;
                ptr[i] += g.length;
                if (ptr[i] >= end) ptr[i] -= wrap;
            }
        }
        // Row e0 + L is +inf right of its band: the next band reads so far.
        const long last = static_cast<long>(g.stride) - 1;
        for (int i = 0; i < NI; ++i)
            for (long j = e0 + L + g.band + 1; j <= smaller(last, e0 + 3 * L - 1 + g.band); ++j)
                top[i][j] = V::inf_scalar();
        return;
    }
    // The border T[e][0] of each lane's row, and the gap of its vertical step.
    Reg border = V::zero(), gap = V::zero();
    float above = 0.0f;  // T[e0][0]
    if constexpr (Gapped) {
        float lanes[L], gaps[L];
        for (long l = 0; l < L; ++l) {
            const long e = e0 + L - l;  // band row L - 1 - l
            lanes[l] = e > 0 ? static_cast<float>(e) * g.gap : 0.0f;
            gaps[l] = e > 0 ? g.gap : 0.0f;
        }
        border = V::load(lanes);
        gap = V::load(gaps);
        above = e0 > 0 ? static_cast<float>(e0) * g.gap : 0.0f;
    }
#pragma GCC unroll 6
    for (int i = 0; i < NI; ++i) {
        cur[i] = border;
        upp[i] = Gapped ? V::shift_in(border, above) : V::zero();
    }
    const auto vertical = [&](Reg up) {
        if constexpr (Gapped) return V::add(up, gap);
        return up;
    };
    long t = 1;
    // Step 1: the first L - 1 steps, where lanes left of column 1 keep the border.
    for (; t < L && t <= t_last; ++t) {
        const Mask keep = V::mask(((1u << L) - 1) & ~border_bits<V>(t));
#pragma GCC unroll 6
        for (int i = 0; i < NI; ++i) {
            const Reg cost = all_rows ? V::load(ptr[i]) : V::load_rows(ptr[i], rows);
            const Reg up = V::shift_in(cur[i], top[i][t]);
            const Reg c = V::min(V::min(V::add(cost, upp[i]), cur[i]), vertical(up));
            upp[i] = up;
            cur[i] = V::select(keep, c, border);
            ptr[i] += g.length;
            if (ptr[i] >= end) ptr[i] -= wrap;
        }
    }
    // Step 2: every lane busy, in segments within which no pointer wraps.
    while (t <= t_last) {
        long segment = t_last - t + 1;
        for (int i = 0; i < NI; ++i)
            segment = smaller(segment, (end - ptr[i] + static_cast<long>(g.length) - 1) /
                                           static_cast<long>(g.length));
        const long stop = t + segment;
        if (all_rows) {
            for (; t < stop; ++t) {
#pragma GCC unroll 6
                for (int i = 0; i < NI; ++i) {
                    const Reg up = V::shift_in(cur[i], top[i][t]);
                    const Reg c =
                        V::min(V::min(V::add(V::load(ptr[i]), upp[i]), cur[i]), vertical(up));
                    top[i][t - L + 1] = V::lane0(c);
                    upp[i] = up;
                    cur[i] = c;
                    ptr[i] += g.length;
                }
            }
        } else {
            for (; t < stop; ++t) {
#pragma GCC unroll 6
                for (int i = 0; i < NI; ++i) {
                    const Reg up = V::shift_in(cur[i], top[i][t]);
                    const Reg c = V::min(V::min(V::add(V::load_rows(ptr[i], rows), upp[i]), cur[i]),
                                         vertical(up));
                    top[i][t - L + 1] = V::lane0(c);
                    upp[i] = up;
                    cur[i] = c;
                    ptr[i] += g.length;
                }
            }
        }
        for (int i = 0; i < NI; ++i)
            if (ptr[i] >= end) ptr[i] -= wrap;
    }
}

template <class V, int NI, bool Banded, bool Gapped = false>
void sweep_jobs(const Geometry<V> &g, SweepJob *jobs, float *scratch, const unsigned *band_bits) {
    for (int i = 0; i < NI; ++i)
        for (size_t j = 0; j < g.stride; ++j) scratch[i * g.stride + j] = 0.0f;
    for (size_t b = 0; b < g.bands; ++b)
        sweep_band<V, NI, Banded, Gapped>(g, b, jobs, scratch, band_bits);
    for (int i = 0; i < NI; ++i) {
        const float *row = scratch + i * g.stride;
        jobs[i].value = row[g.columns];
        if (jobs[i].tapped != nullptr)
            for (size_t m = 0; m < g.tap_count; ++m) {
                // Column 0 is the border, which the bands never write.
                const size_t c = g.taps[m];
                jobs[i].tapped[m] = c != 0   ? row[c]
                                    : Gapped ? static_cast<float>(g.k) * g.gap
                                             : 0.0f;
            }
    }
}

// NI jobs side by side, of the kind of table their shape asks for.
template <class V, int NI>
void sweep_batch(const Geometry<V> &g, bool banded, bool gapped, SweepJob *jobs, float *scratch,
                 const unsigned *band_bits) {
    if (banded)
        sweep_jobs<V, NI, true>(g, jobs, scratch, band_bits);
    else if (gapped)
        sweep_jobs<V, NI, false, true>(g, jobs, scratch, band_bits);
    else
        sweep_jobs<V, NI, false>(g, jobs, scratch, band_bits);
}

// A batch of `size` jobs, 1 <= size <= V::kMostJobs.
template <class V, int NI = 1>
void sweep_batch_of(size_t size, const Geometry<V> &g, bool banded, bool gapped, SweepJob *jobs,
                    float *scratch, const unsigned *band_bits) {
    if constexpr (static_cast<size_t>(NI) < V::kMostJobs)
        if (size > static_cast<size_t>(NI))
            return sweep_batch_of<V, NI + 1>(size, g, banded, gapped, jobs, scratch, band_bits);
    sweep_batch<V, NI>(g, banded, gapped, jobs, scratch, band_bits);
}

// Floats of one job's top row: columns 0 .. columns + L - 1, which the last
// steps of a band read, and the +inf run a banded sweep writes past its band.
template <class V>
size_t top_floats(const SweepShape &shape) {
    return shape.columns + 2 * V::kLanes + 1;
}

template <class V>
void run_sweeps(const DiagonalCosts &costs, const SweepShape &shape, SweepJob *jobs, size_t count,
                float *scratch) {
    constexpr long L = V::kLanes;
    Geometry<V> g;
    g.costs = costs.costs;
    g.length = costs.length;
    g.n = costs.n;
    g.k = shape.k;
    g.columns = shape.columns;
    g.band = shape.band;
    g.gap = shape.gap;
    g.taps = shape.taps;
    g.tap_count = shape.tap_count;
    g.bands = (shape.k + L - 1) / L;
    g.head = static_cast<long>(g.bands * L - shape.k);
    g.stride = top_floats<V>(shape);
    // Lane l is in the band at x = t - (e0 + 1 - band) when
    // 0 <= x - 2 (L - 1 - l) <= 2 band.
    unsigned band_bits[2 * kMaxSweepBand + 2 * L + 1];
    const bool banded = shape.band >= 0;
    if (banded) {
        for (long x = 0; x <= 2 * shape.band + 2 * L; ++x) {
            unsigned bits = 0;
            for (long l = 0; l < L; ++l) {
                const long y = x - 2 * (L - 1 - l);
                if (y >= 0 && y <= 2 * shape.band) bits |= 1u << l;
            }
            band_bits[x] = bits;
        }
    }
    const bool gapped = !banded && shape.gap != 0.0f;
    // Batches of at most V::kMostJobs, as even as they come.
    size_t i = 0;
    while (i < count) {
        const size_t left = count - i;
        const size_t batches = (left + V::kMostJobs - 1) / V::kMostJobs;
        const size_t size = (left + batches - 1) / batches;
        sweep_batch_of<V>(size, g, banded, gapped, jobs + i, scratch, band_bits);
        i += size;
    }
}

}  // namespace
}  // namespace trellisk
