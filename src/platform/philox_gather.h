// Evaluating many Philox stream words at once: gathered or consecutive, one implementation per
// instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "philox.h"

namespace trellisk {

enum class Isa;

// out[i] = word first + i * step of the stream keyed by `key` (philox_word),
// positions modulo 2^128.
using PhiloxGather = void (*)(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                              uint32_t *out);

// Three words at a time, each its own block; for every CPU.
void philox_gather_portable(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                            uint32_t *out);

// Two chains of eight blocks in 256-bit registers (philox_avx2.cpp).
void philox_gather_avx2(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                        uint32_t *out);

// Two chains of sixteen blocks in 512-bit registers (philox_avx512.cpp).
void philox_gather_avx512(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                          uint32_t *out);

// The family's implementation for a supported instruction set (isa.h).
PhiloxGather philox_gather_for(Isa isa);

// The implementation for active_isa(), chosen once.
PhiloxGather active_philox_gather();

// out[i] = word first + i of the stream keyed by `key`, for i < count:
// consecutive words, all four words of each block used, positions modulo
// 2^128. A family of its own beside the gather.
using PhiloxFill = void (*)(const PhiloxKey &key, uint128 first, size_t count, uint32_t *out);

// Three chains of one block; for every CPU.
void philox_fill_portable(const PhiloxKey &key, uint128 first, size_t count, uint32_t *out);

// Four chains of eight blocks in 256-bit registers (philox_avx2.cpp).
void philox_fill_avx2(const PhiloxKey &key, uint128 first, size_t count, uint32_t *out);

// Four chains of eight blocks in 512-bit registers, one counter to a
// 64-bit lane (philox_avx512.cpp).
void philox_fill_avx512(const PhiloxKey &key, uint128 first, size_t count, uint32_t *out);

// The fill family's implementation for a supported instruction set.
PhiloxFill philox_fill_for(Isa isa);

// The fill for active_isa(), chosen once.
PhiloxFill active_philox_fill();

}  // namespace trellisk
