// The approximate logarithm on eight entries at once; only this file is compiled with -mavx2.
#include <immintrin.h>

#include <cstring>

#include "approx_log.h"
#include "approx_log_impl.h"

namespace trellisk {
namespace {

// Supplies the eight-lane operations over which approximate_all and approximate are instantiated
// by the two entry points below. Full blocks of eight go through load, approximate and store
// first, then one block of count mod 8 lanes; a count of zero touches no memory.
struct Avx2 {
    using Flt = __m256;
    using Int = __m256i;
    static constexpr size_t kLanes = 8;
    static Int load(const uint32_t *p, size_t m) {
        if (m == kLanes) return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        // A full load here would read past the array: for count 11 the last block has m = 3. The
        // zeroed spare lanes compute as entry 0 and store drops them.
        uint32_t lanes[kLanes] = {};
        std::memcpy(lanes, p, m * sizeof(uint32_t));
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lanes));
    }
    static void store(float *p, Flt v, size_t m) {
        if (m == kLanes) return _mm256_storeu_ps(p, v);
        float lanes[kLanes];
        _mm256_storeu_ps(lanes, v);
        std::memcpy(p, lanes, m * sizeof(float));
    }
    static Flt set1(float x) { return _mm256_set1_ps(x); }
    static Int set1_i(int32_t x) { return _mm256_set1_epi32(x); }
    static Flt add(Flt a, Flt b) { return _mm256_add_ps(a, b); }
    static Flt sub(Flt a, Flt b) { return _mm256_sub_ps(a, b); }
    static Flt fma(Flt a, Flt b, Flt c) { return _mm256_fmadd_ps(a, b, c); }
    static Flt mul(Flt a, Flt b) { return _mm256_mul_ps(a, b); }
    static Int sub_i(Int a, Int b) { return _mm256_sub_epi32(a, b); }
    static Int shift_right(Int a, int s) { return _mm256_srai_epi32(a, s); }
    // Must not copy the sign bit: the word 0xffffffff has to become entry 0xffffff, where an
    // arithmetic shift would give -1.
    static Int shift_right_logical(Int a, int s) { return _mm256_srli_epi32(a, s); }
    static Int shift_left(Int a, int s) { return _mm256_slli_epi32(a, s); }
    static Flt to_float(Int a) { return _mm256_cvtepi32_ps(a); }
    static Int as_int(Flt a) { return _mm256_castps_si256(a); }
    static Flt as_float(Int a) { return _mm256_castsi256_ps(a); }
};

}  // namespace

void approximate_costs_avx2(const uint32_t *entries, size_t count, float *costs) {
    approximate_all<Avx2>(entries, count, costs);
}

// The true argument shifts each word right by 8 after loading, so 0x000001ff costs the same as
// entry 1.
void approximate_word_costs_avx2(const uint32_t *words, size_t count, float *costs) {
    approximate_all<Avx2, true>(words, count, costs);
}

}  // namespace trellisk
