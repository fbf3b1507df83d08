// Filling the cost table from any key: each distinct token id once, row by row, fetching ahead.
#include "cost_fill.h"

#include <algorithm>
#include <cstring>

#include "pairing.h"

namespace trellisk {

namespace {

// Key is KeyMatrix or FixedFormatKey: rows(), row_length(r), at(r, c) and
// address(r, c). Rows are visited in order, and while one row's logarithms
// are computed the next row's entries are fetched, so a key much larger than
// the caches costs little more than a small one.
template <class Key>
void fill_costs_from(CostTable &table, const int64_t *tokens, const Key &xi) {
    const DistinctTokens distinct(tokens, table.length());
    const uint64_t n = table.n();
    for (uint64_t r = 0; r < n; ++r) {
        const uint64_t next_length = r + 1 < n ? xi.row_length(r + 1) : 0;
        distinct.fill_column(
            table, r, xi.row_length(r), [&](uint64_t t) { return xi.at(r, t); },
            [&](uint64_t t) {
                if (t < next_length) __builtin_prefetch(xi.address(r + 1, t));
            });
    }
    distinct.complete(table);
}

// The key with its format known at compile time, so that at() has no switch.
template <StridedKey::Format F>
struct FixedFormatKey {
    const StridedKey &key;
    size_t rows() const { return key.rows(); }
    size_t row_length(size_t r) const { return key.row_length(r); }
    const char *address(size_t r, size_t c) const { return key.address(r, c); }
    float at(size_t r, size_t c) const { return StridedKey::load<F>(address(r, c)); }
};

}  // namespace

void fill_costs(CostTable &table, const int64_t *tokens, const KeyMatrix &xi) {
    fill_costs_from(table, tokens, xi);
}

void fill_costs(CostTable &table, const int64_t *tokens, const StridedKey &xi) {
    switch (xi.format) {
        case StridedKey::Format::Float16:
            return fill_costs_from(table, tokens, FixedFormatKey<StridedKey::Format::Float16>{xi});
        case StridedKey::Format::Float32:
            return fill_costs_from(table, tokens, FixedFormatKey<StridedKey::Format::Float32>{xi});
        case StridedKey::Format::Float64:
            return fill_costs_from(table, tokens, FixedFormatKey<StridedKey::Format::Float64>{xi});
    }
}

DistinctTokens::DistinctTokens(const int64_t *tokens, size_t length)
    : tokens_(tokens), first_(first_occurrences(tokens, length)) {
    for (size_t pos = 0; pos < length; ++pos)
        if (first_[pos] == pos) distinct_.push_back(pos);
}

void DistinctTokens::complete(CostTable &table) const {
    const size_t n = static_cast<size_t>(table.n());
    for (size_t pos = 0; pos < first_.size(); ++pos)
        if (first_[pos] != pos)
            std::memcpy(table.row(pos), table.row(first_[pos]), n * sizeof(float));
    table.finish();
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

}  // namespace trellisk
