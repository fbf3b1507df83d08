// Filling the cost table from any key: each distinct token id once, row by row, fetching ahead.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cost_table.h"
#include "pairing.h"

namespace trellisk {

// For each position, the first position holding the same token id.
std::vector<size_t> first_occurrences(const int64_t *tokens, size_t length);

// Key is KeyMatrix or StridedKey: rows(), row_length(r), at(r, c) and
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

}  // namespace trellisk
