// Allocation, filling and finishing of the pairing-cost table.
#include "cost_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "cost_fill.h"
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
        // Each copy doubles the span already laid out, which stays a whole
        // number of periods until the last, partial one.
        for (size_t done = static_cast<size_t>(n_); done < stride_;) {
            const size_t chunk = done < stride_ - done ? done : stride_ - done;
            std::memcpy(r + done, r, chunk * sizeof(float));
            done += chunk;
        }
    }
}

std::vector<size_t> first_occurrences(const int64_t *tokens, size_t length) {
    std::vector<size_t> first(length);
    for (size_t pos = 0; pos < length; ++pos) first[pos] = pos;
    std::vector<size_t> order(first);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return tokens[a] < tokens[b]; });
    for (size_t i = 1; i < length; ++i)
        if (tokens[order[i]] == tokens[order[i - 1]]) first[order[i]] = first[order[i - 1]];
    return first;
}

void fill_costs(CostTable &table, const int64_t *tokens, const KeyMatrix &xi) {
    fill_costs_from(table, tokens, xi);
}

}  // namespace trellisk
