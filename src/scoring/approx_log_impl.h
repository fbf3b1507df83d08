// The approximate logarithm, written once over a vector type and compiled once per instruction set.
#pragma once

// Included only by the approx_log_<isa>.cpp files and approx_log.cpp, each
// built with its own flags; everything here has internal linkage.

#include <cstddef>
#include <cstdint>

namespace trellisk {
namespace {

// ln(1 + f) ~ f + f^2 (-1/2 + f (c0 + f (c1 + f (c2 + f c3)))) on
// [sqrt(1/2) - 1, sqrt(2) - 1], fitted by least squares; ln 2 in two parts,
// the first with few enough bits that e * kLn2High is exact for |e| <= 24.
constexpr float kC0 = 0.3325716257095337f;
constexpr float kC1 = -0.2523276209831238f;
constexpr float kC2 = 0.2210094928741455f;
constexpr float kC3 = -0.15021628141403198f;
constexpr float kLn2High = 0.693145751953125f;
constexpr float kLn2Low = 1.428606765330187e-06f;
// The bits of sqrt(1/2): a float at or above it keeps its exponent.
constexpr int32_t kSqrtHalfBits = 0x3f3504f3;

// V: Int and Flt registers with set1, add/sub (both kinds), mul, fma (one
// rounding), shifts, the int -> float conversion and bit casts; load/store
// of count <= kLanes lanes.
template <class V>
inline typename V::Flt approximate(typename V::Int j) {
    using Flt = typename V::Flt;
    using Int = typename V::Int;
    // Step 1: m = 2^24 - j, exactly a float; x = 1 - j 2^-24 = m 2^-24.
    const Int bits = V::as_int(V::to_float(V::sub_i(V::set1_i(1 << 24), j)));
    // Step 2: x = 2^e (1 + f), 1 + f in [sqrt(1/2), sqrt(2)), from m's bits:
    // they are x's with 24 more in the exponent field, so e + 24 comes out
    // of the same shift, and 1 + f is m with e + 24 taken off its exponent.
    const Int e24 = V::shift_right(V::sub_i(bits, V::set1_i(kSqrtHalfBits)), 23);
    const Flt f = V::sub(V::as_float(V::sub_i(bits, V::shift_left(e24, 23))), V::set1(1.0f));
    // Step 3: the polynomial by fused steps, then e ln 2, low part first.
    Flt p = V::fma(V::set1(kC3), f, V::set1(kC2));
    p = V::fma(p, f, V::set1(kC1));
    p = V::fma(p, f, V::set1(kC0));
    p = V::fma(p, f, V::set1(-0.5f));
    const Flt r = V::fma(V::mul(f, f), p, f);
    const Flt fe = V::sub(V::to_float(e24), V::set1(24.0f));
    return V::fma(fe, V::set1(kLn2High), V::fma(fe, V::set1(kLn2Low), r));
}

// Of entries, or with Words of drawn words, whose top 24 bits are the entries.
template <class V, bool Words = false>
void approximate_all(const uint32_t *entries, size_t count, float *costs) {
    constexpr size_t L = V::kLanes;
    const auto load = [&](size_t i, size_t m) {
        const typename V::Int x = V::load(entries + i, m);
        if constexpr (Words) return V::shift_right_logical(x, 8);
        return x;
    };
    size_t i = 0;
    for (; i + L <= count; i += L) V::store(costs + i, approximate<V>(load(i, L)), L);
    if (i < count) V::store(costs + i, approximate<V>(load(i, count - i)), count - i);
}

}  // namespace
}  // namespace trellisk
