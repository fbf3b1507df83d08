// Un-accelerated stream evaluation that works on all CPUs, and the choice of implementation.
#include "philox_gather.h"

namespace trellisk {

// Computes evenly spaced stream words one by one, and picks once per process between this loop and
// the vector versions. Each word runs all ten rounds, even when neighbouring positions share a
// block.
void philox_gather_portable(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                            uint32_t *out) {
    uint128 p = first;
    for (size_t i = 0; i < count; ++i, p += step) {
        // Position 7, for example, is lane 3 of block 1.
        const uint128 block = p >> 2;
        const PhiloxCounter counter = {
            static_cast<uint32_t>(block), static_cast<uint32_t>(block >> 32),
            static_cast<uint32_t>(block >> 64), static_cast<uint32_t>(block >> 96)};
        out[i] = philox4x32_10(counter, key)[static_cast<unsigned>(p & 3)];
    }
}

PhiloxGather best_philox_gather() {
    // The widest is asked for first, since a CPU with AVX-512F also reports AVX2.
    static const PhiloxGather chosen = __builtin_cpu_supports("avx512f") ? philox_gather_avx512
                                       : __builtin_cpu_supports("avx2")  ? philox_gather_avx2
                                                                         : philox_gather_portable;
    return chosen;
}

}  // namespace trellisk
