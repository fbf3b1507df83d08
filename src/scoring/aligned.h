// Float storage aligned to 64 bytes, for the cost table and the kernels' scratch rows.
#pragma once

// Declarations only: the kernels' instruction-set files include this, and the
// definitions stay in a portable file (aligned.cpp).

#include <cstddef>

namespace trellisk {

constexpr size_t kAlignment = 64;

// Room for `floats` floats on whole 64-byte lines (one line at least), or
// null when it cannot be allocated. Release it with free_aligned.
float *allocate_aligned(size_t floats);
void free_aligned(float *p);

}  // namespace trellisk
