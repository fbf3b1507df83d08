// Comparing 32-bit floats in tests: by bit pattern, with every NaN equal to every other.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace trellisk {

inline uint32_t bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Same bits, or both NaN: which NaN an operation on two NaNs yields is the
// CPU's and the compiler's choice, not something the statistic promises.
inline ::testing::AssertionResult same(float got, float want) {
    if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
    if (bits(got) == bits(want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " (0x" << std::hex << bits(got)
                                         << "), want " << want << " (0x" << bits(want) << ")";
}

}  // namespace trellisk
