// The alignment kernel, written once over a vector type and compiled once per instruction set.
#pragma once

// Included only by the kernel_<isa>.cpp files, each compiled with its own
// instruction-set flags. Everything here has internal linkage, so the linker
// can never merge one file's copy (say, with AVX-512 instructions) into
// another's; for the same reason it uses no standard-library templates.
//
// Layout of the work. The lanes of a vector are consecutive shifts of one
// window: at cell (e, j), lane q of the vector for first shift i reads
// C[s + e - 1][(i + q + j - 1) mod n]. Columns are reduced mod n once per
// segment of steps and then only grow, so every load is contiguous thanks to
// the cyclic pad columns after each cost-table row (kCostPad). When n is not
// a multiple of the width, the lanes past n compute shifts i + q - n again;
// they are never folded.
//
// One vector's table is filled in bands of V::kBand rows, swept together as a
// wavefront: at step t, band row r computes column t - r. The band's cells at
// one step are independent, which hides the latency of the chain along j;
// they pass their values to the row below in registers, so memory sees one
// load (the row above the band) and one store (its last row) per step, and
// one rolling row of k + 1 vectors holds the table between bands. Rows that
// have run past column k keep computing values nobody reads, so that the
// steady state has no branches.
//
// The values of all shifts of a window go to a score row, which is folded in
// order (window, then shift), exactly as over a full score table.

#include <cstddef>
#include <cstdint>

#include "aligned.h"
#include "kernel_entry.h"

namespace trellisk::kernels {
namespace {

inline float scalar_nan_min(float x, float y) {
    if (x != x) return y;
    return y < x ? y : x;
}

inline size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

// Scratch floats, 64-byte aligned, zero-filled, freed on scope exit.
class Scratch {
public:
    explicit Scratch(size_t floats) : data_(allocate_aligned(floats)) {
        if (data_ != nullptr) __builtin_memset(data_, 0, floats * sizeof(float));
    }
    ~Scratch() { free_aligned(data_); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    float *get() const { return data_; }

private:
    float *data_;
};

// One cell from its three neighbours and its pairing cost:
//   A = up + gamma, B = left + gamma, D = cost + diag,
// keeping the first smallest non-NaN of A, B, D, like the reference.
//
// Arithmetic::fast, for finite gamma, where no cell is NaN (fast_arithmetic_applies says
// why). Two shortcuts are then exact. (1) min(A, B) = min(up, left) + gamma
// bit for bit: x + gamma is monotone in x, also through +-inf and overflow,
// so it keeps the order; and equal sums have equal bits, because a sum is
// -0.0 only when both addends are, while for gamma = -0.0 the addition is the
// identity and keeps ties as they were. (2) With min(A, B) a number, the
// reference's min(AB, D) = (D < AB ? D : AB) is exactly the vector minimum
// V::min(D, AB), which returns its second operand when D is NaN or not
// strictly smaller. So a cell costs two additions and two minima.
//
// Arithmetic::fast_zero_gap, for gamma = +-0.0: then x + gamma = x for every cell x, so
// A = up and B = left. For -0.0 that holds for every x; for +0.0 it fails only
// at x = -0.0, and no cell is -0.0: the borders are +0.0, a sum with +0.0 is
// never -0.0, and cost + diag is -0.0 only when diag, a cell, already is.
template <class V, Arithmetic A>
inline typename V::Reg cell(typename V::Reg up, typename V::Reg diag, typename V::Reg left,
                            typename V::Reg cost, typename V::Reg g) {
    const typename V::Reg d = V::add(cost, diag);
    if constexpr (A == Arithmetic::fast_zero_gap) {
        return V::min(d, V::min(left, up));
    } else if constexpr (A == Arithmetic::fast) {
        return V::min(d, V::add(V::min(left, up), g));
    } else {
        return V::nan_min(V::nan_min(V::add(up, g), V::add(left, g)), d);
    }
}

struct Group {
    const float *costs;  // cost-table row of the window's first token
    size_t stride;
    uint64_t n;
    size_t k;
    float gamma;
    size_t first_shift;  // shift of lane 0, below n
    float *top;          // rolling row: k + 1 + V::kBand vectors
};

// One wavefront step t of a band of RR rows. `cur` holds each row's cell of
// step t - 1, `out` its cell of step t - 2 on entry and of step t on return:
// rows are updated last to first, so row r still finds the row above's two
// previous cells (its up and diagonal neighbours) in cur[r - 1] and
// out[r - 1]. Row 0 reads both from the rolling row, T[e0][t] and
// T[e0][t - 1]; the band's last row overwrites the latter only at the end of
// step t + RR - 2, except in a band of one row, which therefore carries that
// cell in `carry`. Until Started (the first RR - 1 steps), only the rows that
// have begun (r < t) move; the others keep their borders in both arrays.
template <class V, int RR, Arithmetic A, bool Started>
inline void step(const typename V::Reg (&cur)[RR], typename V::Reg (&out)[RR],
                 const float *const (&cost)[RR], size_t x, const float *top_t, size_t t,
                 typename V::Reg g, typename V::Reg &carry) {
#pragma GCC unroll 16
    for (int r = RR - 1; r >= 1; --r) {
        if (!Started && static_cast<size_t>(r) >= t) continue;
        out[r] = cell<V, A>(cur[r - 1], out[r - 1], cur[r], V::loadu(cost[r] + x), g);
    }
    constexpr int L = V::kLanes;
    const typename V::Reg up = V::load(top_t);
    if constexpr (RR == 1) {
        out[0] = cell<V, A>(up, carry, cur[0], V::loadu(cost[0] + x), g);
        carry = up;
    } else {
        out[0] = cell<V, A>(up, V::load(top_t - L), cur[0], V::loadu(cost[0] + x), g);
    }
}

// Rows e0 + 1 .. e0 + RR of one vector's table, from row e0 in `top` to row
// e0 + RR in `top`.
template <class V, int RR, Arithmetic A>
void sweep_band(const Group &grp, size_t e0) {
    using Reg = typename V::Reg;
    constexpr int L = V::kLanes;
    constexpr size_t kSegment = V::kSegment;
    static_assert(RR + kSegment + L - 2 <= kCostPad, "a band would read past the pad columns");
    const size_t k = grp.k;
    const uint64_t n = grp.n;
    const float gamma = grp.gamma;
    const Reg g = V::set1(gamma);
    float *const top = grp.top;

    // Two banks of each row's latest cells, trading roles every step (see
    // step), so that no register is copied. Before its first step a row
    // holds its border T[e][0] = e * gamma (one rounding, never summed).
    Reg a[RR], b[RR];
#pragma GCC unroll 16
    for (int r = 0; r < RR; ++r) a[r] = b[r] = V::set1(static_cast<float>(e0 + 1 + r) * gamma);
    // T[e0][0] = e0 * gamma: row 0's first diagonal neighbour.
    V::store(top, V::set1(static_cast<float>(e0) * gamma));
    Reg carry = V::load(top);

    const size_t last = k + RR - 1;  // row RR - 1 reaches column k at this step
    size_t t = 1;
    while (t <= last) {
        // Step 1: a segment of steps over which the columns only grow. Row r
        // reads column (first_shift + t - r - 1) mod n at step t; take the
        // representative of row 0's column that keeps every row's >= 0.
        const size_t begin = t;
        const size_t end = smaller(t + kSegment, last + 1);
        size_t c = (grp.first_shift + begin - 1) % n;
        while (c < static_cast<size_t>(RR - 1)) c += n;
        const float *cost[RR];
#pragma GCC unroll 16
        for (int r = 0; r < RR; ++r) cost[r] = grp.costs + (e0 + r) * grp.stride + c - r;

        // Step 2: the wavefront's first steps, where only rows r < t have begun.
        for (; t < end && t < static_cast<size_t>(RR); ++t) {
            step<V, RR, A, false>(a, b, cost, t - begin, top + t * L, t, g, carry);
#pragma GCC unroll 16
            for (int r = 0; r < RR; ++r) {
                const Reg swap = a[r];
                a[r] = b[r];
                b[r] = swap;
            }
        }

        // Step 3: every row busy, two steps at a time so that the banks swap
        // back. The band's last row has reached column t - RR + 1 (>= 1),
        // below every column row 0 has still to read.
        for (; t + 1 < end; t += 2) {
            step<V, RR, A, true>(a, b, cost, t - begin, top + t * L, t, g, carry);
            V::store(top + (t - RR + 1) * L, b[RR - 1]);
            step<V, RR, A, true>(b, a, cost, t + 1 - begin, top + (t + 1) * L, t + 1, g, carry);
            V::store(top + (t + 2 - RR) * L, a[RR - 1]);
        }
        if (t < end) {
            step<V, RR, A, true>(a, b, cost, t - begin, top + t * L, t, g, carry);
            V::store(top + (t - RR + 1) * L, b[RR - 1]);
#pragma GCC unroll 16
            for (int r = 0; r < RR; ++r) {
                const Reg swap = a[r];
                a[r] = b[r];
                b[r] = swap;
            }
            ++t;
        }
    }
}

template <class V, Arithmetic A, int RR>
void sweep_band_of(int rows, const Group &grp, size_t e0) {
    if constexpr (RR > 1) {
        if (rows < RR) return sweep_band_of<V, A, RR - 1>(rows, grp, e0);
    }
    sweep_band<V, RR, A>(grp, e0);
}

// T[k][k] for the V::kLanes shifts from grp.first_shift, written to out.
template <class V, Arithmetic A>
void align_group(const Group &grp, float *out) {
    constexpr int L = V::kLanes;
    const size_t k = grp.k;
    for (size_t j = 0; j <= k; ++j)
        V::store(grp.top + j * L, V::set1(static_cast<float>(j) * grp.gamma));
    // Bands as even as possible: a band of few rows is bound by the latency
    // of its chains, and would cost nearly as much as a full one.
    const size_t bands = (k + V::kBand - 1) / V::kBand;
    const size_t rows = k / bands, taller = k % bands;
    size_t e0 = 0;
    for (size_t band = 0; band < bands; ++band) {
        const size_t height = rows + (band < taller ? 1 : 0);
        sweep_band_of<V, A, V::kBand>(static_cast<int>(height), grp, e0);
        e0 += height;
    }
    V::storeu(out, V::load(grp.top + k * L));
}

// All of it inlined into one function (flatten): it calls align_group once
// per window and group, which for short windows costs little more than the
// call, and align_jobs calls align_group too.
template <class V, Arithmetic A>
__attribute__((flatten)) KernelResult run_groups(const KernelArgs &args) {
    constexpr int L = V::kLanes;
    KernelResult result{__builtin_nanf(""), false, false, 0, 0};
    const uint64_t n = args.n;
    const size_t k = args.k;
    const size_t windows = args.length - k + 1;

    if (k >= SIZE_MAX / sizeof(float) / L - V::kBand - 1 || n >= SIZE_MAX / sizeof(float) - L) {
        result.out_of_memory = true;
        return result;
    }
    Scratch top((k + 1 + V::kBand) * L);  // the band's last steps read past column k
    Scratch scores(n + L);                // room for the lanes past n
    if (top.get() == nullptr || scores.get() == nullptr) {
        result.out_of_memory = true;
        return result;
    }

    Group grp;
    grp.stride = args.stride;
    grp.n = n;
    grp.k = k;
    grp.gamma = args.gamma;
    grp.top = top.get();
    for (size_t s = 0; s < windows; ++s) {
        grp.costs = args.costs + s * args.stride;
        for (size_t first = 0; first < n; first += L) {
            grp.first_shift = first;
            align_group<V, A>(grp, scores.get() + first);
            if (args.stop_at_threshold) {
                const size_t end = smaller(first + L, n);
                for (size_t i = first; i < end; ++i)
                    if (scores.get()[i] <= args.threshold) {
                        result.found = true;
                        result.minimum = scores.get()[i];
                        return result;
                    }
            }
        }
        // Starting from NaN, the first step yields S[0][0] itself.
        if (args.stop_at_threshold) continue;
        if (!args.locate) {
            for (size_t i = 0; i < n; ++i)
                result.minimum = scalar_nan_min(result.minimum, scores.get()[i]);
            continue;
        }
        // The same fold a window at a time: the row's own minimum, which is
        // the first of its values equal to it, then the step from the
        // minimum so far, which takes the row's exactly when that is NaN or
        // the row's lies strictly below it (an all-NaN row changes nothing).
        // Only then is the row searched for its cell, so that the common case
        // costs what the fold alone does.
        float row = __builtin_nanf("");
        for (size_t i = 0; i < n; ++i) row = scalar_nan_min(row, scores.get()[i]);
        if (row == row && (result.minimum != result.minimum || row < result.minimum)) {
            size_t i = 0;
            while (!(scores.get()[i] == row)) ++i;
            result.minimum = row;
            result.window = s;
            result.shift = i;
        }
    }
    return result;
}

template <class V, Arithmetic A>
bool align_jobs(const KernelArgs &args, const ShiftsJob *jobs, size_t count, float *values) {
    constexpr int L = V::kLanes;
    const size_t k = args.k;
    if (k >= SIZE_MAX / sizeof(float) / L - V::kBand - 1) return false;
    Scratch top((k + 1 + V::kBand) * L);
    if (top.get() == nullptr) return false;
    Group grp;
    grp.stride = args.stride;
    grp.n = args.n;
    grp.k = k;
    grp.gamma = args.gamma;
    grp.top = top.get();
    for (size_t j = 0; j < count; ++j) {
        grp.costs = args.costs + jobs[j].window * args.stride;
        grp.first_shift = static_cast<size_t>(jobs[j].first_shift);
        align_group<V, A>(grp, values + j * L);
    }
    return true;
}

template <class V>
bool align_shifts(const KernelArgs &args, const ShiftsJob *jobs, size_t count, float *values) {
    switch (args.arithmetic) {
        case Arithmetic::fast:
            return align_jobs<V, Arithmetic::fast>(args, jobs, count, values);
        case Arithmetic::fast_zero_gap:
            return align_jobs<V, Arithmetic::fast_zero_gap>(args, jobs, count, values);
        case Arithmetic::exact:
            break;
    }
    return align_jobs<V, Arithmetic::exact>(args, jobs, count, values);
}

template <class V>
KernelResult run_kernel(const KernelArgs &args) {
    switch (args.arithmetic) {
        case Arithmetic::fast:
            return run_groups<V, Arithmetic::fast>(args);
        case Arithmetic::fast_zero_gap:
            return run_groups<V, Arithmetic::fast_zero_gap>(args);
        case Arithmetic::exact:
            break;
    }
    return run_groups<V, Arithmetic::exact>(args);
}

}  // namespace
}  // namespace trellisk::kernels
