// Allocation and filling of the pairing-cost table.
#include "cost_table.h"

#include <cstdlib>
#include <limits>
#include <new>

#include "pairing.h"

namespace trellisk {

namespace {

constexpr size_t kAlignment = 64;

float *allocate_table(size_t length, uint64_t n, size_t *stride) {
    const size_t max = std::numeric_limits<size_t>::max() / sizeof(float);
    if (n > max - CostTable::kWrapPad) throw std::bad_alloc();
    *stride = static_cast<size_t>(n) + CostTable::kWrapPad;
    if (length != 0 && *stride > max / length) throw std::bad_alloc();
    size_t bytes = length * *stride * sizeof(float);
    bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    if (bytes == 0) bytes = kAlignment;
    void *p = std::aligned_alloc(kAlignment, bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<float *>(p);
}

}  // namespace

void CostTable::Free::operator()(float *p) const { std::free(p); }

CostTable::CostTable(size_t length, uint64_t n)
    : length_(length), n_(n), stride_(0), data_(allocate_table(length, n, &stride_)) {}

void CostTable::finish() {
    if (n_ == 0) return;
    for (size_t pos = 0; pos < length_; ++pos) {
        float *r = row(pos);
        for (size_t c = n_; c < stride_; ++c) r[c] = r[c % n_];
    }
}

void fill_costs(CostTable &table, const int64_t *tokens, const KeyMatrix &xi) {
    for (uint64_t r = 0; r < table.n(); ++r) {
        const float *key_row = xi.row(r);
        const uint64_t row_length = xi.row_length(r);
        for (size_t pos = 0; pos < table.length(); ++pos)
            table.row(pos)[r] = pairing_cost(tokens[pos], key_row, row_length);
    }
    table.finish();
}

}  // namespace trellisk
