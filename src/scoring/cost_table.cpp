// Allocation and finishing of the pairing-cost table.
#include "cost_table.h"

#include <cstring>
#include <limits>
#include <new>

namespace trellisk {

namespace {

float *allocate_table(size_t length, uint64_t n, size_t *stride) {
    const size_t max = std::numeric_limits<size_t>::max() / sizeof(float);
    if (n > max - CostTable::kWrapPad) throw std::bad_alloc();
    *stride = static_cast<size_t>(n) + CostTable::kWrapPad;
    if (length != 0 && *stride > max / length) throw std::bad_alloc();
    float *p = allocate_aligned(length * *stride);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

CostTable::CostTable(size_t length, uint64_t n)
    : length_(length), n_(n), stride_(0), data_(allocate_table(length, n, &stride_)) {}

void CostTable::finish() {
    for (size_t pos = 0; pos < length_; ++pos) finish_row(pos);
}

void CostTable::finish_row(size_t pos) {
    if (n_ == 0) return;
    float *r = row(pos);
    // Each copy doubles the span already laid out, which stays a whole
    // number of periods until the last, partial one.
    for (size_t done = static_cast<size_t>(n_); done < stride_;) {
        const size_t chunk = done < stride_ - done ? done : stride_ - done;
        std::memcpy(r + done, r, chunk * sizeof(float));
        done += chunk;
    }
}

}  // namespace trellisk
