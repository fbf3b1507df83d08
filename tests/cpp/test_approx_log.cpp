// The approximate logarithm: every implementation against the plain one.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "scoring/approx_log.h"
#include "tests/cpp/float_bits.h"

namespace trellisk {
namespace {

// Every entry a trial can draw, through every supported implementation, in
// place as the trials use it, with lengths that leave a partial last vector:
// from entries, and from drawn words whose low 8 bits are anything.
TEST(ApproximateCosts, EveryImplementationGivesThePlainBitsOnEveryEntry) {
    std::vector<float> want(kEntries);
    for (uint32_t j = 0; j < kEntries; ++j) want[j] = approximate_cost(j);
    for (const bool words : {false, true}) {
        for (const Isa isa : kIsas) {
            if (!isa_supported(isa)) continue;
            const ApproximateCosts approximate =
                words ? approximate_word_costs_for(isa) : approximate_costs_for(isa);
            std::vector<uint32_t> buffer(kEntries);
            for (uint32_t j = 0; j < kEntries; ++j)
                buffer[j] = words ? j << 8 | ((j * 37u) & 0xffu) : j;
            float *costs = reinterpret_cast<float *>(buffer.data());
            approximate(buffer.data(), kEntries - 5, costs);
            approximate(buffer.data() + kEntries - 5, 5, costs + kEntries - 5);
            for (uint32_t j = 0; j < kEntries; ++j)
                ASSERT_TRUE(same(costs[j], want[j]))
                    << isa_name(isa) << (words ? " word" : " entry") << " " << j;
        }
    }
    EXPECT_EQ(active_approximate_costs(), approximate_costs_for(active_isa()));
    EXPECT_EQ(active_approximate_word_costs(), approximate_word_costs_for(active_isa()));
}

}  // namespace
}  // namespace trellisk
