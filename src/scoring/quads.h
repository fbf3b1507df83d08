// Four 32-bit words as one vector of the target's baseline SIMD, and the shuffles the layouts use.
#pragma once

// Plain GCC/Clang vector extensions, so this header is safe for any file:
// the code it yields uses only the instructions every CPU of the target has.

#include <cstdint>
#include <cstring>

namespace trellisk {

using Quad = uint32_t __attribute__((vector_size(16)));

#if defined(__clang__)
#define TRELLISK_SHUFFLE(a, b, i, j, k, l) __builtin_shufflevector(a, b, i, j, k, l)
#else
#define TRELLISK_SHUFFLE(a, b, i, j, k, l) __builtin_shuffle(a, b, Quad{i, j, k, l})
#endif

inline Quad load_quad(const void *p) {
    Quad q;
    std::memcpy(&q, p, sizeof q);
    return q;
}

inline void store_quad(void *p, Quad q) { std::memcpy(p, &q, sizeof q); }

// Rows q[0] .. q[3] become the columns.
inline void transpose(Quad (&q)[4]) {
    const Quad t0 = TRELLISK_SHUFFLE(q[0], q[1], 0, 4, 1, 5);
    const Quad t1 = TRELLISK_SHUFFLE(q[0], q[1], 2, 6, 3, 7);
    const Quad t2 = TRELLISK_SHUFFLE(q[2], q[3], 0, 4, 1, 5);
    const Quad t3 = TRELLISK_SHUFFLE(q[2], q[3], 2, 6, 3, 7);
    q[0] = TRELLISK_SHUFFLE(t0, t2, 0, 1, 4, 5);
    q[1] = TRELLISK_SHUFFLE(t0, t2, 2, 3, 6, 7);
    q[2] = TRELLISK_SHUFFLE(t1, t3, 0, 1, 4, 5);
    q[3] = TRELLISK_SHUFFLE(t1, t3, 2, 3, 6, 7);
}

#undef TRELLISK_SHUFFLE

}  // namespace trellisk
