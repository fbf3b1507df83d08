// Evaluating many Philox stream words at once: a portable loop, and AVX2 and AVX-512 ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "philox.h"

namespace trellisk {

using uint128 = unsigned __int128;

// out[i] = word first + i * step of the stream keyed by `key`, where word p is
// lane p mod 4 of Philox4x32-10 at counter floor(p / 4), positions modulo 2^128.
using PhiloxGather = void (*)(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                              uint32_t *out);

void philox_gather_portable(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                            uint32_t *out);

// Eight blocks per step in 256-bit registers. Only for CPUs with AVX2.
void philox_gather_avx2(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                        uint32_t *out);

// Sixteen blocks per step in 512-bit registers. Only for CPUs with AVX-512F.
void philox_gather_avx512(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                          uint32_t *out);

// The fastest implementation this CPU runs, chosen once.
PhiloxGather best_philox_gather();

}  // namespace trellisk
