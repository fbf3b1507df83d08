// Filling the cost table from any key: each distinct token id once, row by row, fetching ahead.
#include "cost_fill.h"

#include <algorithm>
#include <cstring>

#include "pairing.h"

namespace trellisk {

namespace {

// Key is KeyMatrix or FixedFormatKey: rows(), row_length(r), at(r, c) and
// address(r, c). Each distinct id's column of the key is gathered at once,
// the ids in increasing order (neighbouring ids share lines and pages of a
// large key), while the next id's entries are fetched; then its costs fill
// its table row in one tight loop of logarithms. So a key much larger than
// the caches costs little more than a small one.
template <class Key>
void fill_costs_from(CostTable &table, const int64_t *tokens, const Key &xi) {
    const DistinctTokens distinct(tokens, table.length());
    const uint64_t n = table.n();
    std::vector<size_t> order = distinct.positions();
    const auto id = [&](size_t pos) { return static_cast<uint64_t>(tokens[pos]); };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return id(a) < id(b); });
    std::vector<float> column(static_cast<size_t>(n));
    std::vector<unsigned char> within(static_cast<size_t>(n));
    for (size_t o = 0; o < order.size(); ++o) {
        const uint64_t t = id(order[o]);  // negative ids lie beyond every row
        const uint64_t next = o + 1 < order.size() ? id(order[o + 1]) : ~uint64_t{0};
        for (uint64_t r = 0; r < n; ++r) {
            const uint64_t length = xi.row_length(r);
            if (next < length) __builtin_prefetch(xi.address(r, next));
            within[r] = t < length;
            column[r] = t < length ? xi.at(r, t) : 0.0f;
        }
        float *row = table.row(order[o]);
        for (uint64_t r = 0; r < n; ++r)
            row[r] = within[r] ? pairing_cost_of_value(column[r]) : kInfinity;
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
