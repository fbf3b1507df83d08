// The approximate logarithm on sixteen entries at once; only this file is compiled with -mavx512f.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "approx_log.h"
#include "approx_log_impl.h"

namespace trellisk {
namespace {

// Supplies the sixteen-lane operations for the same shared templates, which the two entry points
// below instantiate. Blocks of sixteen are followed by at most one shorter block, which load and
// store handle with lane masks instead of a stack buffer.
struct Avx512 {
    using Flt = __m512;
    using Int = __m512i;
    static constexpr size_t kLanes = 16;
    static Int load(const uint32_t *p, size_t m) {
        // For m = 3 the mask is 0b111: masked-off lanes become zero and their memory is not
        // accessed, so the tail may end right at the array's end.
        return m == kLanes ? _mm512_loadu_si512(p)
                           : _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << m) - 1), p);
    }
    static void store(float *p, Flt v, size_t m) {
        // The masked store leaves floats beyond the first m unchanged.
        if (m == kLanes)
            _mm512_storeu_ps(p, v);
        else
            _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << m) - 1), v);
    }
    static Flt set1(float x) { return _mm512_set1_ps(x); }
    static Int set1_i(int32_t x) { return _mm512_set1_epi32(x); }
    static Flt add(Flt a, Flt b) { return _mm512_add_ps(a, b); }
    static Flt sub(Flt a, Flt b) { return _mm512_sub_ps(a, b); }
    // Rounds once; a separate multiply and add would round twice and could break bit equality with
    // the other implementations.
    static Flt fma(Flt a, Flt b, Flt c) { return _mm512_fmadd_ps(a, b, c); }
    static Flt mul(Flt a, Flt b) { return _mm512_mul_ps(a, b); }
    static Int sub_i(Int a, Int b) { return _mm512_sub_epi32(a, b); }
    static Int shift_right(Int a, int s) { return _mm512_srai_epi32(a, static_cast<unsigned>(s)); }
    static Int shift_right_logical(Int a, int s) {
        return _mm512_srli_epi32(a, static_cast<unsigned>(s));
    }
    static Int shift_left(Int a, int s) { return _mm512_slli_epi32(a, static_cast<unsigned>(s)); }
    static Flt to_float(Int a) { return _mm512_cvtepi32_ps(a); }
    static Int as_int(Flt a) { return _mm512_castps_si512(a); }
    static Flt as_float(Int a) { return _mm512_castsi512_ps(a); }
};

}  // namespace

void approximate_costs_avx512(const uint32_t *entries, size_t count, float *costs) {
    approximate_all<Avx512>(entries, count, costs);
}

// Works in place because each block is fully loaded before its costs are stored at the same
// indices.
void approximate_word_costs_avx512(const uint32_t *words, size_t count, float *costs) {
    approximate_all<Avx512, true>(words, count, costs);
}

}  // namespace trellisk
