// Evaluating many Philox stream words at once: a family with one implementation per instruction
// set.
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

// Word by word; for every CPU.
void philox_gather_portable(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                            uint32_t *out);

// Eight blocks per step in 256-bit registers (philox_avx2.cpp).
void philox_gather_avx2(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                        uint32_t *out);

// Sixteen blocks per step in 512-bit registers (philox_avx512.cpp).
void philox_gather_avx512(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                          uint32_t *out);

// The family's implementation for a supported instruction set (isa.h).
PhiloxGather philox_gather_for(Isa isa);

// The implementation for active_isa(), chosen once.
PhiloxGather active_philox_gather();

}  // namespace trellisk
