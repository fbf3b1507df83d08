// The approximate logarithm: every implementation against the plain one, and its measured error.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "scoring/approx_log.h"
#include "tests/cpp/float_bits.h"

namespace trellisk {
namespace {

// Every entry a trial can draw, through every supported implementation, in
// place as the trials use it, with lengths that leave a partial last vector.
TEST(ApproximateCosts, EveryImplementationGivesThePlainBitsOnEveryEntry) {
    std::vector<float> want(kEntries);
    for (uint32_t j = 0; j < kEntries; ++j) want[j] = approximate_cost(j);
    for (const Isa isa : kIsas) {
        if (!isa_supported(isa)) continue;
        const ApproximateCosts approximate = approximate_costs_for(isa);
        std::vector<uint32_t> buffer(kEntries);
        for (uint32_t j = 0; j < kEntries; ++j) buffer[j] = j;
        float *costs = reinterpret_cast<float *>(buffer.data());
        approximate(buffer.data(), kEntries - 5, costs);
        approximate(buffer.data() + kEntries - 5, 5, costs + kEntries - 5);
        for (uint32_t j = 0; j < kEntries; ++j)
            ASSERT_TRUE(same(costs[j], want[j])) << isa_name(isa) << " entry " << j;
    }
    EXPECT_EQ(active_approximate_costs(), approximate_costs_for(active_isa()));
}

// The approximation is close to this machine's logf everywhere (well within
// what the trials' margin is built for) and keeps costs at most 0; a
// measurement over part of the range sees no more than over all of it.
TEST(ApproximateCosts, ErrorAgainstTheLibraryIsSmallAndMeasuredOverTheRange) {
    const LogError all = measure_log_error(0, kEntries);
    EXPECT_TRUE(all.nonpositive);
    EXPECT_GT(all.delta, 0.0);
    EXPECT_LT(all.delta, 1e-5);
    const LogError part = measure_log_error(kEntries - 4096, kEntries);
    EXPECT_LE(part.delta, all.delta);
    EXPECT_EQ(measure_log_error(0, 1).delta, 0.0);  // ln 1 = 0 exactly on both sides
    EXPECT_TRUE(same(approximate_cost(0), 0.0f));
    EXPECT_TRUE(same(library_cost(kEntries - 1), logf(0x1p-24f)));
}

}  // namespace
}  // namespace trellisk
