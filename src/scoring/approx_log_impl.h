// The approximate logarithm, written once over a vector type and compiled once per instruction set.
#pragma once

// Included only by the approx_log_<isa>.cpp files and approx_log.cpp, each
// built with its own flags; everything here has internal linkage.

#include <cstddef>
#include <cstdint>

namespace trellisk {
namespace {

// ln(1 + f) ~ f - f^2 / 2 + f^3 (c0 + f (c1 + f (c2 + f c3))) on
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

// V: Int and Flt registers with set1, add/sub (both kinds), mul, shifts,
// the int -> float conversion and bit casts; load/store of count <= kLanes
// lanes.
template <class V>
inline typename V::Flt approximate(typename V::Int j) {
    using Flt = typename V::Flt;
    using Int = typename V::Int;
    // Step 1: x = 1 - j 2^-24, exactly, from the integer 2^24 - j.
    const Flt x = V::mul(V::to_float(V::sub_i(V::set1_i(1 << 24), j)), V::set1(0x1p-24f));
    // Step 2: x = 2^e (1 + f), 1 + f in [sqrt(1/2), sqrt(2)).
    const Int bits = V::as_int(x);
    const Int e = V::shift_right(V::sub_i(bits, V::set1_i(kSqrtHalfBits)), 23);
    const Flt f = V::sub(V::as_float(V::sub_i(bits, V::shift_left(e, 23))), V::set1(1.0f));
    // Step 3: the polynomial, then e ln 2 low part first.
    Flt p = V::set1(kC3);
    p = V::add(V::mul(p, f), V::set1(kC2));
    p = V::add(V::mul(p, f), V::set1(kC1));
    p = V::add(V::mul(p, f), V::set1(kC0));
    const Flt f2 = V::mul(f, f);
    Flt r = V::add(V::sub(f, V::mul(f2, V::set1(0.5f))), V::mul(V::mul(f2, f), p));
    const Flt fe = V::to_float(e);
    r = V::add(r, V::mul(fe, V::set1(kLn2Low)));
    return V::add(r, V::mul(fe, V::set1(kLn2High)));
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
