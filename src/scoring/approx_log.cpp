// The approximate logarithm: plain reference, un-accelerated vector path, family table.
#include "approx_log.h"

#include <cmath>
#include <cstring>

#include "approx_log_impl.h"

namespace trellisk {

namespace {

// One lane: the same steps as every vector path, value by value.
struct Scalar {
    using Flt = float;
    using Int = int32_t;
    static Flt set1(float x) { return x; }
    static Int set1_i(int32_t x) { return x; }
    static Flt add(Flt a, Flt b) { return a + b; }
    static Flt sub(Flt a, Flt b) { return a - b; }
    static Flt mul(Flt a, Flt b) { return a * b; }
    // Rounds once, where a * b + c could round twice and differ in the last bit from a fused
    // vector instruction.
    static Flt fma(Flt a, Flt b, Flt c) { return std::fmaf(a, b, c); }
    // Subtracts as unsigned because signed overflow is undefined; the result wraps modulo 2^32, so
    // INT32_MIN - 1 gives INT32_MAX.
    static Int sub_i(Int a, Int b) {
        return static_cast<Int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    }
    static Int shift_right(Int a, int s) { return a >> s; }  // arithmetic, as vpsrad
    static Int shift_left(Int a, int s) { return static_cast<Int>(static_cast<uint32_t>(a) << s); }
    static Flt to_float(Int a) { return static_cast<float>(a); }
    // Copies the bits rather than converting the value: 1.0f becomes 0x3F800000, while to_float
    // goes from integer 1 to 1.0f. memcpy does this without breaking the aliasing rules.
    static Int as_int(Flt a) {
        Int i;
        std::memcpy(&i, &a, sizeof i);
        return i;
    }
    static Flt as_float(Int a) {
        Flt f;
        std::memcpy(&f, &a, sizeof f);
        return f;
    }
};

// Four lanes as GCC/Clang vector types: the baseline SIMD of the target.
struct Portable {
    using Flt = float __attribute__((vector_size(16)));
    using Int = int32_t __attribute__((vector_size(16)));
    static constexpr size_t kLanes = 4;
    // Reads m values, at most kLanes, and leaves the other lanes zero. With m = 3 the fourth lane
    // is 0, so a short tail never reads past the end of the input.
    static Int load(const uint32_t *p, size_t m) {
        Int v = {0, 0, 0, 0};
        std::memcpy(&v, p, m * sizeof(uint32_t));
        return v;
    }
    // Writes the first m lanes only, the counterpart of a partial load: the padding lanes are
    // computed but never reach the output.
    static void store(float *p, Flt v, size_t m) { std::memcpy(p, &v, m * sizeof(float)); }
    static Flt set1(float x) { return Flt{x, x, x, x}; }
    static Int set1_i(int32_t x) { return Int{x, x, x, x}; }
    static Flt add(Flt a, Flt b) { return a + b; }
    static Flt sub(Flt a, Flt b) { return a - b; }
    static Flt mul(Flt a, Flt b) { return a * b; }
    // Lane by lane: the baseline has no fused multiply-add, and std::fmaf
    // rounds once as the vector instructions do.
    static Flt fma(Flt a, Flt b, Flt c) {
        Flt r;
        for (size_t i = 0; i < kLanes; ++i) r[i] = std::fmaf(a[i], b[i], c[i]);
        return r;
    }
    static Int sub_i(Int a, Int b) {
        using U = uint32_t __attribute__((vector_size(16)));
        return reinterpret_cast<Int>(reinterpret_cast<U>(a) - reinterpret_cast<U>(b));
    }
    static Int shift_right(Int a, int s) { return a >> s; }
    // The unsigned lanes make the shift fill with zeros: -1 shifted by 8 gives 0x00FFFFFF here,
    // but stays -1 in shift_right.
    static Int shift_right_logical(Int a, int s) {
        using U = uint32_t __attribute__((vector_size(16)));
        return reinterpret_cast<Int>(reinterpret_cast<U>(a) >> s);
    }
    static Int shift_left(Int a, int s) {
        using U = uint32_t __attribute__((vector_size(16)));
        return reinterpret_cast<Int>(reinterpret_cast<U>(a) << s);
    }
    // Converts lane by lane by value; a cast between these vector types would keep the bits, as
    // as_float does.
    static Flt to_float(Int a) { return __builtin_convertvector(a, Flt); }
    static Int as_int(Flt a) { return reinterpret_cast<Int>(a); }
    static Flt as_float(Int a) { return reinterpret_cast<Flt>(a); }
};

// The portable row is present in every build; the others need TRELLISK_X86_ISAS, which must also
// hold wherever their functions are defined, or linking fails.
const IsaImplementation<ApproximateCosts> kApproximations[] = {
    {Isa::portable, approximate_costs_portable},
#if defined(TRELLISK_X86_ISAS)
    {Isa::avx2, approximate_costs_avx2},
    {Isa::avx512, approximate_costs_avx512},
#endif
};

const IsaImplementation<ApproximateCosts> kWordApproximations[] = {
    {Isa::portable, approximate_word_costs_portable},
#if defined(TRELLISK_X86_ISAS)
    {Isa::avx2, approximate_word_costs_avx2},
    {Isa::avx512, approximate_word_costs_avx512},
#endif
};

}  // namespace

// The argument is exact for j up to 2^24, since (2^24 - j) / 2^24 fits a float, so only logf
// itself adds error. j = 0 gives 0, j = 2^23 gives log(0.5), about -0.693, and j = 2^24 gives
// minus infinity.
float library_cost(uint32_t j) { return logf(1.0f - static_cast<float>(j) * 0x1p-24f); }

float approximate_cost(uint32_t j) { return approximate<Scalar>(static_cast<int32_t>(j)); }

void approximate_costs_portable(const uint32_t *entries, size_t count, float *costs) {
    approximate_all<Portable>(entries, count, costs);
}

ApproximateCosts approximate_costs_for(Isa isa) { return implementation_for(kApproximations, isa); }

// The choice is made once, at the first call, and initialising the static is thread-safe; later
// calls return the same pointer without asking active_isa() again.
ApproximateCosts active_approximate_costs() {
    static const ApproximateCosts chosen = approximate_costs_for(active_isa());
    return chosen;
}

void approximate_word_costs_portable(const uint32_t *words, size_t count, float *costs) {
    approximate_all<Portable, true>(words, count, costs);
}

ApproximateCosts approximate_word_costs_for(Isa isa) {
    return implementation_for(kWordApproximations, isa);
}

// Keeps its own static, set at its own first call, independently of active_approximate_costs().
ApproximateCosts active_approximate_word_costs() {
    static const ApproximateCosts chosen = approximate_word_costs_for(active_isa());
    return chosen;
}

}  // namespace trellisk
