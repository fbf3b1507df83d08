// Aligned float storage: sizes rounded up to whole lines, overflow refused.
#include "aligned.h"

#include <limits>
#include <new>

namespace trellisk {

float *allocate_aligned(size_t floats) {
    const size_t max_bytes = std::numeric_limits<size_t>::max() - (kAlignment - 1);
    if (floats > max_bytes / sizeof(float)) return nullptr;
    size_t bytes = (floats * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
    if (bytes == 0) bytes = kAlignment;
    return static_cast<float *>(::operator new(bytes, std::align_val_t{kAlignment}, std::nothrow));
}

void free_aligned(float *p) { ::operator delete(p, std::align_val_t{kAlignment}); }

}  // namespace trellisk
