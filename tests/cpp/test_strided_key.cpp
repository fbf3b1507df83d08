// Keys read in place: binary16 widening, and costs equal to those of the same values as a matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "scoring/statistic.h"
#include "scoring/strided_key.h"
#include "tests/cpp/float_bits.h"

namespace trellisk {
namespace {

// Rebuilds each of the 65536 half values from its sign, exponent and mantissa and compares it with
// the widened float, then checks that a key read through strides scores the same as a copied
// matrix. The second test lays out one buffer, describes it with negative strides, copies it entry
// by entry in the same order, and compares the two statistics bit for bit.
TEST(StridedKey, HalfToFloatIsExactForEveryValue) {
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        const int sign = (h >> 15) ? -1 : 1;
        const int exponent = (h >> 10) & 0x1f;
        const int mantissa = h & 0x3ff;
        const float got = half_to_float(static_cast<uint16_t>(h));
        if (exponent == 0x1f) {
            if (mantissa == 0) {
                EXPECT_EQ(got, sign * std::numeric_limits<float>::infinity());
            } else {
                ASSERT_TRUE(std::isnan(got));
                // The shift binds before the mask, so this compares the ten payload bits moved to
                // the top of the float's mantissa. The NaN's sign is not compared.
                EXPECT_EQ(bits(got) & 0x3ffu << 13, static_cast<uint32_t>(mantissa) << 13) << h;
            }
            continue;
        }
        // Exponent 0 has no implicit leading bit: h = 1 is 2^-24. Otherwise 1024 is added, so
        // 0x3c00 gives 1024 * 2^-10 = 1.
        const double magnitude =
            exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
        // Comparing bits also checks that 0x8000 becomes -0.0f.
        ASSERT_EQ(bits(got), bits(static_cast<float>(sign * magnitude))) << h;
    }
}

// Column-major float64 storage walked backwards in both dimensions.
TEST(StridedKey, StatisticEqualsTheSameValuesAsAMatrix) {
    std::mt19937_64 rng(11);
    const size_t rows = 7, columns = 13;
    std::vector<double> storage(rows * columns);
    for (auto &v : storage)
        v = rng() % 7 == 0 ? 1e39 : std::uniform_real_distribution<double>(-0.2, 1.0)(rng);
    // Entry (0, 0) is the last of the 91 doubles, the next row is one back and the next column
    // seven back, so (6, 12) lands on index 0.
    const StridedKey key{reinterpret_cast<const char *>(storage.data() + storage.size() - 1),
                         rows,
                         columns,
                         -static_cast<ptrdiff_t>(sizeof(double)),
                         -static_cast<ptrdiff_t>(rows * sizeof(double)),
                         StridedKey::Format::Float64};
    KeyMatrix matrix;
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < columns; ++c)
            matrix.values.push_back(static_cast<float>(storage[storage.size() - 1 - r - c * rows]));
        matrix.end_row();
    }
    for (int trial = 0; trial < 50; ++trial) {
        TokenSequence tokens(rng() % 12);
        // Tokens run from -1 to 14 while columns end at 12, so some have no entry.
        for (auto &t : tokens) t = static_cast<int64_t>(rng() % (columns + 3)) - 1;
        const uint64_t k = rng() % (tokens.size() + 2);
        const uint64_t n = 1 + rng() % rows;
        EXPECT_EQ(bits(detection_statistic(tokens, n, k, key, 0.25f)),
                  bits(detection_statistic(tokens, n, k, matrix, 0.25f)));
    }
}

}  // namespace
}  // namespace trellisk
