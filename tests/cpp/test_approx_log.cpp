// The approximate logarithm: every implementation against the plain one, and its measured error.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "permutation/approximation.h"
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
    EXPECT_TRUE(all.monotony.holds);
    EXPECT_GT(all.delta, 0.0);
    EXPECT_LT(all.delta, 1e-5);
    const LogError part = measure_log_error(kEntries - 4096, kEntries);
    EXPECT_LE(part.delta, all.delta);
    EXPECT_EQ(measure_log_error(0, 1).delta, 0.0);  // ln 1 = 0 exactly on both sides
    EXPECT_TRUE(same(approximate_cost(0), 0.0f));
    EXPECT_TRUE(same(library_cost(kEntries - 1), logf(0x1p-24f)));
}

// The cheap bound's premise over costs in entry order: a cost may rise above
// an earlier one by a rounding's worth, not by more than the widening, and
// ranges measured apart and joined in order judge as one range would.
TEST(ApproximateCosts, MonotonyAllowsRoundingAndNothingMore) {
    const float c = logf(0.75f);
    struct Case {
        const char *what;
        std::vector<float> costs;
        bool holds;
    } cases[] = {
        {"decreasing", {0.0f, -0x1p-24f, c, 2 * c}, true},
        {"equal", {c, c, c}, true},
        {"two ulps up", {c, std::nextafter(std::nextafter(c, 0.0f), 0.0f), 2 * c}, true},
        {"up by twice the widening", {c, c * (1.0f - 0x1p-19f), 2 * c}, false},
        {"creeping up, each step within the widening",
         {c, c * (1.0f - 0x1p-21f), c * (1.0f - 0x1p-20f), c * (1.0f - 3 * 0x1p-21f)},
         false},
        {"NaN", {c, NAN, 2 * c}, false},
    };
    for (const Case &test : cases) {
        Monotony whole;
        for (float cost : test.costs) whole.add(cost);
        EXPECT_EQ(whole.holds, test.holds) << test.what;
        for (size_t split = 1; split < test.costs.size(); ++split) {
            Monotony before, after;
            for (size_t i = 0; i < test.costs.size(); ++i)
                (i < split ? before : after).add(test.costs[i]);
            before.then(after);
            EXPECT_EQ(before.holds, test.holds) << test.what << ", split at " << split;
        }
    }
}

}  // namespace
}  // namespace trellisk
