// Approximate pairing costs of drawn key entries: a vectorised logarithm and its family.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/isa.h"

namespace trellisk {

// A drawn key entry is j * 2^-24 for an integer 0 <= j < 2^24, and its
// pairing cost is logf(1 - j * 2^-24), the difference being exact. These
// functions approximate that logarithm without the library: x = 1 - j 2^-24
// is split as 2^e (1 + f) with 1 + f in [sqrt(1/2), sqrt(2)), and
// ln x = e ln 2 + f + f^2 (-1/2 + f P(f)) with a fitted cubic P. Every
// operation is single precision and rounded on its own, a fused
// multiply-add once (the vector instructions, std::fmaf), in the same order
// in every implementation, so all of them give the same bits. How far they are
// from this machine's logf is not assumed: measure_log_error
// (permutation/approximation.h) measures it.

// The library's cost of entry j (logf, as the full computation takes it).
float library_cost(uint32_t j);

// The approximation of entry j, one value at a time: the deliberately plain
// reference of the family.
float approximate_cost(uint32_t j);

// costs[i] = approximate_cost(entries[i]) for i < count. entries and costs
// may be the same memory (the entries' bits are read before the cost is
// written over them).
using ApproximateCosts = void (*)(const uint32_t *entries, size_t count, float *costs);

void approximate_costs_portable(const uint32_t *entries, size_t count, float *costs);
void approximate_costs_avx2(const uint32_t *entries, size_t count, float *costs);
void approximate_costs_avx512(const uint32_t *entries, size_t count, float *costs);

// The family's implementation for a supported instruction set, and the one
// for active_isa(), chosen once.
ApproximateCosts approximate_costs_for(Isa isa);
ApproximateCosts active_approximate_costs();

// The same of drawn words, whose top 24 bits are the entries (key_value):
// costs[i] = approximate_cost(words[i] >> 8), words and costs again possibly
// the same memory. Spares a pass over the words where only costs are wanted.
void approximate_word_costs_portable(const uint32_t *words, size_t count, float *costs);
void approximate_word_costs_avx2(const uint32_t *words, size_t count, float *costs);
void approximate_word_costs_avx512(const uint32_t *words, size_t count, float *costs);
ApproximateCosts approximate_word_costs_for(Isa isa);
ApproximateCosts active_approximate_word_costs();

// Every entry a trial can draw.
constexpr uint32_t kEntries = uint32_t{1} << 24;

}  // namespace trellisk
