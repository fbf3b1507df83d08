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
    const size_t length = table.length();
    const uint64_t n = table.n();
    // A token id that occurs again has the same costs (logf is a function).
    const std::vector<size_t> first = first_occurrences(tokens, length);
    std::vector<size_t> distinct;
    for (size_t pos = 0; pos < length; ++pos)
        if (first[pos] == pos) distinct.push_back(pos);

    for (uint64_t r = 0; r < n; ++r) {
        const uint64_t row_length = xi.row_length(r);
        const uint64_t next_length = r + 1 < n ? xi.row_length(r + 1) : 0;
        for (size_t pos : distinct) {
            const uint64_t t = static_cast<uint64_t>(tokens[pos]);  // negative ids lie beyond
            if (t < next_length) __builtin_prefetch(xi.address(r + 1, t));
            table.row(pos)[r] = t < row_length ? pairing_cost_of_value(xi.at(r, t)) : kInfinity;
        }
    }
    for (size_t pos = 0; pos < length; ++pos)
        if (first[pos] != pos)
            std::memcpy(table.row(pos), table.row(first[pos]), n * sizeof(float));
    table.finish();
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
