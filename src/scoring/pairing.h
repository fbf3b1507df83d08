// The scalar rules every scoring path shares: the pairing cost, the NaN-skipping minimum, the NaN
// result.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "tokens.h"

namespace trellisk {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// min(x, y) that passes over NaN and lets the earlier operand win ties, so
// min(+0.0, -0.0) is +0.0 and the result is NaN only when both are NaN.
inline float nan_min(float x, float y) {
    if (std::isnan(x)) return y;
    return y < x ? y : x;
}

// The one NaN the statistic returns: positive and quiet, with payload zero
// (the NaN that Python's float('nan') narrows to). Which NaN an operation on
// NaNs yields is the CPU's and the compiler's choice, and differs between
// the kernels; every result goes through this instead.
inline float canonical_nan(float x) {
    return std::isnan(x) ? std::numeric_limits<float>::quiet_NaN() : x;
}

// Cost of pairing a token with key value u: ln(1 - u), or +inf when u >= 1.
// A NaN u fails the comparison and yields a NaN cost.
inline float pairing_cost_of_value(float u) {
    if (u >= 1.0f) return kInfinity;
    const float complement = 1.0f - u;
    return logf(complement);
}

// Cost of pairing token id t with a key row of the given length: +inf for an
// id beyond it, a negative one included (within_row).
inline float pairing_cost(int64_t t, const float *row, uint64_t length) {
    if (!within_row(t, length)) return kInfinity;
    return pairing_cost_of_value(row[static_cast<uint64_t>(t)]);
}

}  // namespace trellisk
