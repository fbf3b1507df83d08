// Comparing 32-bit floats in tests: by bit pattern, NaNs included.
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

inline float from_bits(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Same bits. Every path returns the one canonical NaN (canonical_nan), so a
// NaN is compared like any other value.
inline ::testing::AssertionResult same(float got, float want) {
    if (bits(got) == bits(want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " (0x" << std::hex << bits(got)
                                         << "), want " << want << " (0x" << bits(want) << ")";
}

}  // namespace trellisk
