// Sweeps: every implementation against the plain table, and what the table means for alignments.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "scoring/cost_table.h"
#include "scoring/statistic.h"
#include "scoring/sweep.h"
#include "tests/cpp/float_bits.h"

namespace trellisk {
namespace {

// Random costs in the trials' range, some +inf (tokens outside the key), in
// the diagonal layout, and the same costs as a cost table.
struct Costs {
    size_t length;
    uint64_t n;
    std::vector<float> diagonal;
    CostTable table;

    Costs(size_t length_, uint64_t n_, std::mt19937_64 &rng, bool some_infinite)
        : length(length_), n(n_), diagonal(length_ * n_), table(length_, n_) {
        for (size_t pos = 0; pos < length; ++pos) {
            const bool outside = some_infinite && rng() % 7 == 0;
            for (uint64_t r = 0; r < n; ++r) {
                const float u = static_cast<float>(rng() >> 40) * 0x1p-24f;
                const float c = outside ? __builtin_inff() : logf(1.0f - u);
                diagonal[diagonal_index(length, n, pos, r)] = c;
                table.row(pos)[r] = c;
            }
        }
        table.finish();
    }
    DiagonalCosts view() const { return {diagonal.data(), length, n}; }
};

// Every instruction set gives the reference's bits, for every job of a batch
// (batches of one to six interleaved), full tables and bands, windows that
// do not start at 0, k not a multiple of any vector width, columns beyond n,
// and whole tables that charge unpaired tokens a gap of either sign.
TEST(Sweep, EveryImplementationGivesTheReferenceBits) {
    std::mt19937_64 rng(21);
    for (int round = 0; round < 120; ++round) {
        const size_t length = 1 + rng() % 70;
        const uint64_t n = 1 + rng() % 40;
        const Costs costs(length, n, rng, round % 3 == 0);
        const size_t k = 1 + rng() % length;
        const long bands[] = {-1, 0, 1, 5, 16, kMaxSweepBand};
        const long band = bands[rng() % 6];
        const size_t columns = band >= 0 ? k : k + rng() % 70;
        const float gaps[] = {0.0f, 1.0f, 0.3f, -0.7f, 2.5f, -0.0f};
        const float gap = band >= 0 ? 0.0f : gaps[rng() % 6];
        // Every column of the last row, the border among them, as taps.
        std::vector<size_t> taps(columns + 1);
        for (size_t c = 0; c <= columns; ++c) taps[c] = columns - c;
        const SweepShape shape{k, columns, band, gap, taps.data(), taps.size()};
        std::vector<SweepJob> jobs(1 + rng() % 9);
        for (auto &job : jobs) job = {rng() % (length - k + 1), rng() % n, 0.0f};
        std::vector<float> scratch(sweep_scratch_floats(shape));
        std::vector<float> rows(jobs.size() * taps.size()), want(taps.size());
        for (const Isa isa : kIsas) {
            if (!isa_supported(isa)) continue;
            std::vector<SweepJob> run = jobs;
            for (size_t i = 0; i < run.size(); i += 2)
                run[i].tapped = rows.data() + i * taps.size();
            sweep_for(isa)(costs.view(), shape, run.data(), run.size(), scratch.data());
            for (const SweepJob &job : run) {
                const std::string what =
                    std::string(isa_name(isa)) + " length " + std::to_string(length) + " n " +
                    std::to_string(n) + " k " + std::to_string(k) + " columns " +
                    std::to_string(columns) + " band " + std::to_string(band) + " gap " +
                    std::to_string(gap) + " window " + std::to_string(job.window) + " row " +
                    std::to_string(job.first_row);
                ASSERT_TRUE(same(job.value, sweep_reference(costs.view(), shape, job.window,
                                                            job.first_row, want.data())))
                    << what;
                if (job.tapped == nullptr) continue;
                for (size_t m = 0; m < taps.size(); ++m)
                    ASSERT_TRUE(same(job.tapped[m], want[m])) << what << " column " << taps[m];
            }
        }
    }
    EXPECT_EQ(active_sweep(), sweep_for(active_isa()));
}

// Every instruction set writes a stripe as the reference does, word for
// word, and nothing around it: n below, at and around the vector widths and
// their multiples, rows wider than the stripe.
TEST(Sweep, EveryStripeWriteGivesTheReferenceWords) {
    std::mt19937_64 rng(23);
    for (const size_t n : {1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 64, 100, 256, 259}) {
        const size_t width = 16 + rng() % 40, offset = rng() % (width - 15);
        std::vector<uint32_t> block(16 * n);
        for (auto &w : block) w = static_cast<uint32_t>(rng());
        std::vector<uint32_t> want(n * width + offset, 0xdeadbeefu);
        write_stripe_reference(block.data(), n, want.data() + offset, width);
        for (const Isa isa : kIsas) {
            if (!isa_supported(isa)) continue;
            std::vector<uint32_t> table(n * width + offset, 0xdeadbeefu);
            stripe_write_for(isa)(block.data(), n, table.data() + offset, width);
            EXPECT_EQ(table, want) << isa_name(isa) << " n " << n << " width " << width;
        }
    }
    std::vector<uint32_t> block(16 * 2), table(2 * 16, 0);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint32_t>(i);
    write_stripe_reference(block.data(), 2, table.data(), 16);
    EXPECT_EQ(table[1], 2u);   // row 0, lane 1: block lane 1, entry 0
    EXPECT_EQ(table[16], 1u);  // row 1, lane 0: block lane 0, entry 1
    EXPECT_EQ(active_stripe_write(), stripe_write_for(active_isa()));
}

// With k columns a sweep is the alignment of one shift, bit for bit as the
// statistic's kernel has it; with more columns it is at most each shift it
// covers; a band never goes below the whole table.
TEST(Sweep, ColumnsAndBandsBoundTheShiftsTheyCover) {
    std::mt19937_64 rng(22);
    for (int round = 0; round < 60; ++round) {
        const size_t length = 1 + rng() % 40;
        const uint64_t n = 1 + rng() % 30;
        const Costs costs(length, n, rng, round % 4 == 0);
        const size_t k = 1 + rng() % length;
        float statistic = __builtin_inff();
        for (size_t s = 0; s + k <= length; ++s) {
            for (uint64_t i = 0; i < n; ++i) {
                const float exact = sweep_reference(costs.view(), {k, k, -1}, s, i);
                statistic = std::fmin(statistic, exact);
                EXPECT_GE(sweep_reference(costs.view(), {k, k, static_cast<long>(rng() % 9)}, s, i),
                          exact);
            }
            const uint64_t group = 1 + rng() % n, first = rng() % n;
            const float bound = sweep_reference(costs.view(), {k, group + k - 1, -1}, s, first);
            for (uint64_t g = 0; g < group; ++g)
                EXPECT_LE(bound, sweep_reference(costs.view(), {k, k, -1}, s, (first + g) % n));
        }
        EXPECT_TRUE(same(statistic, min_statistic(costs.table, k, 0.0f)))
            << "length " << length << " n " << n << " k " << k;
    }
}

}  // namespace
}  // namespace trellisk
