// The bounds of the bounded trials, each at the input where it is tightest, and the proof's
// measures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "permutation/approximation.h"
#include "permutation/bounds.h"
#include "scoring/approx_log.h"
#include "tests/cpp/float_bits.h"

namespace trellisk {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The sum of a path's costs as the alignment table makes it: from 0, one
// rounded single-precision addition at a time.
float path_sum(const std::vector<float> &costs) {
    float sum = 0.0f;
    for (const float cost : costs) sum = sum + cost;
    return sum;
}

// The float `steps` floats below x.
float down(float x, int steps) {
    for (; steps > 0; --steps) x = std::nextafter(x, -kInf);
    return x;
}

// The float nearest c + by between c and c + by: a cost off from c by at
// most |by|.
float off(float c, double by) {
    const double target = static_cast<double>(c) + by;
    float f = static_cast<float>(target);
    if (by > 0 && static_cast<double>(f) > target) f = std::nextafter(f, -kInf);
    if (by < 0 && static_cast<double>(f) < target) f = std::nextafter(f, kInf);
    return f;
}

// k costs whose rounded sum runs as far from the exact one as a sum can:
// `big` costs of -16 reach -2^e exactly, and every later cost is 2^-6 of
// itself above half an ulp of the sum there (`out`), so that each addition
// rounds a whole ulp further out, or as much below half an ulp, so that each
// leaves the sum where it is. Every cost lies in [ln 2^-24, 0], as a pairing
// cost does.
std::vector<float> rounding_path(uint64_t k, uint64_t big, bool out) {
    const float reached = -16.0f * static_cast<float>(big);  // a power of two
    const float half_ulp = -reached * 0x1p-24f;
    const float small = out ? half_ulp * (1.0f + 0x1p-6f) : half_ulp * (1.0f - 0x1p-6f);
    std::vector<float> costs(k, -small);
    for (uint64_t i = 0; i < big; ++i) costs[i] = -16.0f;
    return costs;
}

// A path's library costs and the approximate ones, each off by delta in the
// direction that hurts.
struct Path {
    std::vector<float> library, approximate;
};

enum class Side {
    at,     // the library sum at t: the approximate one as high above t as it can be
    above,  // the library sum just above t: the approximate one as low below it as it can be
};

// Rounding the most: the library sum rounds a whole ulp out at each step and
// the approximate one, every cost delta higher, not at all (Side::at), or the
// other way round (Side::above). Requires delta above 2^-6 of half an ulp of
// 16 big and below half an ulp.
Path worst_rounding(uint64_t k, uint64_t big, double delta, Side side) {
    Path path;
    path.library = rounding_path(k, big, side == Side::at);
    for (const float c : path.library)
        path.approximate.push_back(off(c, side == Side::at ? delta : -delta));
    return path;
}

// Off by delta the most: costs of -2^-4, whose sums are exact either way, so
// that the approximate sum is k delta off the library's.
Path worst_delta(uint64_t k, double delta, Side side) {
    Path path;
    path.library.assign(k, -0x1p-4f);
    for (const float c : path.library)
        path.approximate.push_back(off(c, side == Side::at ? delta : -delta));
    return path;
}

// The margin holds at its worst cases, both ways, and they come within a
// factor of 0.6 of it: a margin without its rounding term 2 gamma |t| or its
// k delta, or one half as wide, fails one of them.
TEST(Margin, HoldsWhereRoundingAndTheApproximationHurtMost) {
    const double delta = 4.77e-6;  // about this machine's
    struct Case {
        const char *what;
        uint64_t k, big;
        bool rounding;
    } cases[] = {
        {"rounding, k = 200", 200, 16, true},
        {"rounding, k = 1024", 1024, 64, true},
        {"rounding, k = 65536", 65536, 64, true},
        {"rounding, the longest window", kLongestBoundedWindow, 64, true},
        {"delta, k = 200", 200, 0, false},
        {"delta, k = 1024", 1024, 0, false},
    };
    for (const Case &c : cases) {
        for (const Side side : {Side::at, Side::above}) {
            SCOPED_TRACE(testing::Message()
                         << c.what << (side == Side::at ? ", library at t" : ", library above t"));
            const Path path = c.rounding ? worst_rounding(c.k, c.big, delta, side)
                                         : worst_delta(c.k, 0x1p-12, side);
            const double used_delta = c.rounding ? delta : 0x1p-12;
            for (size_t i = 0; i < c.k; ++i) {
                ASSERT_LE(std::fabs(static_cast<double>(path.approximate[i]) - path.library[i]),
                          used_delta);
                ASSERT_LE(path.approximate[i], 0.0f);
            }
            const float library = path_sum(path.library);
            const float approximate = path_sum(path.approximate);
            const float t = side == Side::at ? library : std::nextafter(library, -kInf);
            const double margin = approximation_margin(c.k, used_delta, t);
            // How far the approximate sum lies on the wrong side of t: above
            // it although the library's is at t, or below it although the
            // library's is above.
            const double reached = side == Side::at ? static_cast<double>(approximate) - t
                                                    : static_cast<double>(t) - approximate;
            if (side == Side::at) {
                EXPECT_LE(static_cast<double>(approximate), t + margin);
            } else {
                EXPECT_GT(static_cast<double>(approximate), t - margin);
            }
            EXPECT_GT(reached, 0.6 * margin) << "reached " << reached << " of " << margin;
        }
    }
}

// The window bound holds below a window whose costs sum with rounding as far
// out as a sum can, and that sum comes within a factor of 0.6 of its
// widening: a widening half as wide fails. Around the window, positions that
// pair with nothing (+inf) or cost 0 leave it the widest.
TEST(WindowLowerBound, HoldsWhereTheSumRoundsFurthestOut) {
    struct Case {
        uint64_t k, big;
        size_t before, after;
        float padding;
    } cases[] = {
        {200, 16, 0, 0, 0.0f},  {1024, 64, 0, 0, 0.0f},   {65536, 64, 0, 0, 0.0f},
        {200, 16, 7, 30, kInf}, {1024, 64, 100, 3, 0.0f}, {kLongestBoundedWindow, 64, 0, 0, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "k = " << c.k << ", " << c.before << " before, " << c.after << " after");
        const std::vector<float> window = rounding_path(c.k, c.big, true);
        std::vector<float> cheapest(c.before, c.padding);
        cheapest.insert(cheapest.end(), window.begin(), window.end());
        cheapest.insert(cheapest.end(), c.after, c.padding);
        // The alignment that pairs every token of the window with its
        // cheapest row, as the only row there is (n = 1) gives it.
        const float statistic = path_sum(window);
        double exact = 0.0;  // exact in double: few distinct powers of two
        for (const float cost : window) exact -= cost;
        const double bound = window_lower_bound(cheapest.data(), cheapest.size(), c.k);
        EXPECT_LE(bound, static_cast<double>(statistic));
        const double widening = lower_bound_widening(c.k, cheapest.size());
        EXPECT_DOUBLE_EQ(bound, -exact * widening);
        const double reached = -static_cast<double>(statistic) / exact - 1.0;
        EXPECT_GT(reached, 0.6 * (widening - 1.0))
            << "reached " << reached << " of " << widening - 1.0;
    }
    const float some[] = {-1.0f, -2.0f};
    EXPECT_EQ(window_lower_bound(some, 2, kLongestBoundedWindow + 1),
              -std::numeric_limits<double>::infinity());
}

// gamma_k against its definition, and the first-order term it must not fall
// below: a sum of k costs can round by (k - 1) u of itself and more.
TEST(RoundingGamma, IsKuOverOneLessKu) {
    for (const uint64_t k : {uint64_t{1}, uint64_t{200}, uint64_t{1} << 20}) {
        const double ku = static_cast<double>(k) * 0x1p-24;
        EXPECT_DOUBLE_EQ(rounding_gamma(k), ku / (1.0 - ku));
        EXPECT_GE(rounding_gamma(k), ku);
    }
}

// The widening takes every cost down by 8 of its ulps at least: fewest where
// a cost is a power of two (2^-20 of it is then exactly 8 ulps), and also at
// the top of a binade, where the widened cost crosses into the next one. A
// widening half as wide leaves 4 at the powers of two. It stays within 17
// ulps, so that the cheap bound keeps its edge.
TEST(WidenedCost, TakesEveryCostDownByEightUlpsAtLeast) {
    for (int e = -24; e <= 4; ++e) {
        const float power = -std::ldexp(1.0f, e);
        const float top =
            std::nextafter(2.0f * power, 0.0f);  // the largest magnitude below 2^(e+1)
        for (const float c : {power, std::nextafter(power, -kInf), top}) {
            SCOPED_TRACE(testing::Message() << "cost " << c);
            EXPECT_LE(widened_cost(c), down(c, 8));
            EXPECT_GE(widened_cost(c), down(c, 17));
        }
    }
    EXPECT_TRUE(same(widened_cost(0.0f), 0.0f));
    // The cheapest cost of an entry, as the cheap bound takes it.
    EXPECT_TRUE(
        same(cheapest_library_cost(kEntries - 1), widened_cost(library_cost(kEntries - 1))));
}

// The rounding step gives the largest float at or below any double: x a
// float, a float's neighbour in double, halfway between two floats (where
// rounding to nearest goes up, to even), and on both sides of 0.
TEST(FloatAtOrBelow, IsTheLargestFloatNotAboveX) {
    const float ulp_three = std::nextafter(-3.0f, -kInf) + 3.0f;
    const double cases[] = {
        -3.0,
        -3.0 - 0x1p-40,
        -3.0 + 0x1p-40,
        -3.0 + ulp_three / 2.0,  // halfway: to even rounds to -3
        static_cast<double>(std::nextafter(-3.0f, 0.0f)) + ulp_three / 2.0,  // rounds away
        -1024.117 + 0.0141,
        0.0,
        -0x1p-140,
        0x1p-140,
        1e30,
    };
    for (const double x : cases) {
        SCOPED_TRACE(testing::Message() << "x = " << x);
        const float f = float_at_or_below(x);
        EXPECT_LE(static_cast<double>(f), x);
        EXPECT_GT(static_cast<double>(std::nextafter(f, kInf)), x);
    }
}

// The approximation is close to this machine's logf everywhere (well within
// what the trials' margin is built for) and keeps costs at most 0; a
// measurement over part of the range sees no more than over all of it.
TEST(ApproximationProof, ErrorAgainstTheLibraryIsSmallAndMeasuredOverTheRange) {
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

// The measured error is the largest distance either way: over all entries,
// and on its own at the entries where the approximation lies furthest below
// and furthest above the library, both of which this one has.
TEST(ApproximationProof, MeasuredErrorIsTheLargestDistanceEitherWay) {
    std::vector<float> approximate(kEntries);
    std::vector<uint32_t> entries(kEntries);
    for (uint32_t j = 0; j < kEntries; ++j) entries[j] = j;
    active_approximate_costs()(entries.data(), kEntries, approximate.data());
    double largest = 0.0, below = 0.0, above = 0.0;
    uint32_t lowest_at = 0, highest_at = 0;
    for (uint32_t j = 0; j < kEntries; ++j) {
        const double d = static_cast<double>(approximate[j]) - library_cost(j);
        largest = std::max(largest, std::fabs(d));
        if (d < below) below = d, lowest_at = j;
        if (d > above) above = d, highest_at = j;
    }
    ASSERT_LT(below, 0.0);
    ASSERT_GT(above, 0.0);
    EXPECT_EQ(measure_log_error(0, kEntries).delta, largest);
    EXPECT_EQ(measure_log_error(lowest_at, lowest_at + 1).delta, -below);
    EXPECT_EQ(measure_log_error(highest_at, highest_at + 1).delta, above);
}

// The cheap bound's premise over costs in entry order: a cost may rise above
// an earlier one by up to 8 ulps where that is fewest (a power of two), not
// by more than the widening, and ranges measured apart and joined in order
// judge as one range would.
TEST(ApproximationProof, MonotonyAllowsRoundingAndNothingMore) {
    const float c = logf(0.75f);
    const float power = -0.25f;
    struct Case {
        const char *what;
        std::vector<float> costs;
        bool holds;
    } cases[] = {
        {"decreasing", {0.0f, -0x1p-24f, c, 2 * c}, true},
        {"equal", {c, c, c}, true},
        {"two ulps up", {c, std::nextafter(std::nextafter(c, 0.0f), 0.0f), 2 * c}, true},
        {"8 ulps up at a power of two", {down(power, 8), power, 2 * c}, true},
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
