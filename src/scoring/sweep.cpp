// Sweeps: the plain reference, the un-accelerated vector path and the family's table.
#include "sweep.h"

#include <cstring>
#include <vector>

#include "quads.h"
#include "sweep_impl.h"

namespace trellisk {

namespace {

// Four floats as GCC/Clang vector types: the baseline SIMD of the target.
struct Portable {
    using Reg = float __attribute__((vector_size(16)));
    using Mask = int32_t __attribute__((vector_size(16)));  // -1 in the lanes of the set
    static constexpr long kLanes = 4;
    static constexpr size_t kMostJobs = kSweepJobsPortable;
    // Bit l of `bits` governs lane l, and negating a 1 sets every bit of that lane: 0b0101 gives
    // {-1, 0, -1, 0}.
    static Mask mask(unsigned bits) {
        return Mask{-static_cast<int32_t>(bits & 1), -static_cast<int32_t>((bits >> 1) & 1),
                    -static_cast<int32_t>((bits >> 2) & 1), -static_cast<int32_t>((bits >> 3) & 1)};
    }
    static Reg zero() { return Reg{0.0f, 0.0f, 0.0f, 0.0f}; }
    static Reg inf() { return Reg{kInf, kInf, kInf, kInf}; }
    static float inf_scalar() { return kInf; }
    static Reg load(const float *p) {
        Reg r;
        std::memcpy(&r, p, sizeof r);
        return r;
    }
    // Lanes outside `rows` are +inf and are not read.
    static Reg load_rows(const float *p, Mask rows) {
        // In the first band the dummy rows are the highest lanes, and their addresses can lie past
        // the end of the costs, so a masked lane must not be touched. With k = 5 there are three
        // dummy rows and only lane 0 is loaded.
        Reg r = inf();
        for (int l = 0; l < 4; ++l)
            if (rows[l]) r[l] = p[l];
        return r;
    }
    // Lane l takes the value of lane l + 1, the token row above it; the last lane takes `top`,
    // from the row above the band.
    static Reg shift_in(Reg x, float top) { return Reg{x[1], x[2], x[3], top}; }
    static Reg add(Reg a, Reg b) { return a + b; }
    // Ties and unordered operands yield b, as the x86 minimum instructions do, so the paths agree
    // bit for bit.
    static Reg min(Reg a, Reg b) { return a < b ? a : b; }
    static Reg select(Mask m, Reg a, Reg b) { return m ? a : b; }
    static float lane0(Reg x) { return x[0]; }

    static constexpr float kInf = __builtin_inff();
};

const IsaImplementation<Sweep> kSweeps[] = {
    {Isa::portable, sweep_portable},
#if defined(TRELLISK_X86_ISAS)
    {Isa::avx2, sweep_avx2},
    {Isa::avx512, sweep_avx512},
#endif
};

const IsaImplementation<StripeWrite> kStripeWrites[] = {
    {Isa::portable, write_stripe_portable},
#if defined(TRELLISK_X86_ISAS)
    {Isa::avx512, write_stripe_avx512},
#endif
};

}  // namespace

void write_stripe_reference(const uint32_t *block, size_t n, uint32_t *table, size_t width) {
    for (size_t d = 0; d < n; ++d)
        for (size_t lane = 0; lane < 16; ++lane) table[d * width + lane] = block[lane * n + d];
}

// Four rows by four lanes at a time, transposed in registers.
void write_stripe_portable(const uint32_t *block, size_t n, uint32_t *table, size_t width) {
    size_t d = 0;
    for (; d + 4 <= n; d += 4)
        for (size_t lane = 0; lane < 16; lane += 4) {
            Quad q[4];
            // q[i] starts as entries d .. d + 3 of lane + i; after the transpose it holds lanes
            // lane .. lane + 3 of row d + i.
            for (size_t i = 0; i < 4; ++i) q[i] = load_quad(block + (lane + i) * n + d);
            transpose(q);
            for (size_t i = 0; i < 4; ++i) store_quad(table + (d + i) * width + lane, q[i]);
        }
    // The last n % 4 rows go word by word, since a full quad would run past a lane's n entries.
    // With n = 6 these are rows 4 and 5.
    for (; d < n; ++d)
        for (size_t lane = 0; lane < 16; ++lane) table[d * width + lane] = block[lane * n + d];
}

StripeWrite stripe_write_for(Isa isa) { return implementation_for(kStripeWrites, isa); }

StripeWrite active_stripe_write() {
    // A function-local static is initialised once, even when threads race to the first call.
    static const StripeWrite chosen = stripe_write_for(active_isa());
    return chosen;
}

// Sized for sixteen lanes whatever kernel runs, so one buffer fits them all: 10 columns give 6 *
// 43 = 258 floats, where the portable path uses 4 * 19 = 76.
size_t sweep_scratch_floats(const SweepShape &shape) {
    // The most interleaved jobs, of the widest vector.
    return kSweepJobsVector * (shape.columns + 2 * 16 + 1);
}

void sweep_portable(const DiagonalCosts &costs, const SweepShape &shape, SweepJob *jobs,
                    size_t count, float *scratch) {
    run_sweeps<Portable>(costs, shape, jobs, count, scratch);
}

size_t sweep_jobs_at_once(Isa isa) {
    return isa == Isa::portable ? kSweepJobsPortable : kSweepJobsVector;
}

Sweep sweep_for(Isa isa) { return implementation_for(kSweeps, isa); }

Sweep active_sweep() {
    static const Sweep chosen = sweep_for(active_isa());
    return chosen;
}

float sweep_reference(const DiagonalCosts &costs, const SweepShape &shape, size_t window,
                      uint64_t first_row, float *tapped) {
    const size_t k = shape.k, columns = shape.columns;
    const bool gapped = shape.gap != 0.0f;
    std::vector<std::vector<float>> t(k + 1, std::vector<float>(columns + 1, 0.0f));
    for (size_t e = 1; e <= k; ++e) {
        // A product, not a running sum, so that it rounds once and matches the kernels' border.
        if (gapped) t[e][0] = static_cast<float>(e) * shape.gap;
        for (size_t j = 1; j <= columns; ++j) {
            // Signed before subtracting, because j < e would wrap in size_t. With band 1, row 3
            // keeps columns 2 to 4.
            const long distance = static_cast<long>(j) - static_cast<long>(e);
            if (shape.band >= 0 && (distance > shape.band || -distance > shape.band)) {
                t[e][j] = __builtin_inff();
                continue;
            }
            // Key rows wrap around: n = 5 and first_row = 3 visit 3, 4, 0, 1.
            const uint64_t row = (first_row + j - 1) % costs.n;
            const float c = costs.costs[diagonal_index(costs.length, costs.n, window + e - 1, row)];
            const float d = c + t[e - 1][j - 1];
            const float left = t[e][j - 1];
            // Only the step down leaves a token unpaired, so only it pays the gap; the step from
            // the left skips a key row for free.
            const float up = gapped ? t[e - 1][j] + shape.gap : t[e - 1][j];
            // The kernels' order: min(min(d, left), up), each a < b ? a : b.
            const float m = d < left ? d : left;
            t[e][j] = m < up ? m : up;
        }
    }
    if (tapped != nullptr)
        for (size_t i = 0; i < shape.tap_count; ++i) tapped[i] = t[k][shape.taps[i]];
    return t[k][columns];
}

}  // namespace trellisk
