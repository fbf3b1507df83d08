// Filling the cost table from a key: a matrix read from Python, or a key read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cost_table.h"
#include "key_matrix.h"
#include "pairing.h"
#include "strided_key.h"

namespace trellisk {

// Fills C[pos][r] from the first n rows of a key that has at least n rows,
// reading only the entries at the tokens' ids, each distinct id once per row,
// and finishes the table.
void fill_costs(CostTable &table, const int64_t *tokens, const KeyMatrix &xi);
void fill_costs(CostTable &table, const int64_t *tokens, const StridedKey &xi);

// For each position, the first position holding the same token id.
std::vector<size_t> first_occurrences(const int64_t *tokens, size_t length);

// The positions whose costs are computed, the first of each token id: one
// that occurs again copies them (logf is a function) once every row is in.
class DistinctTokens {
public:
    DistinctTokens(const int64_t *tokens, size_t length);

    // Column r of the table at the distinct positions, from a key row of
    // `length` entries whose entry c is at(c); ids at or beyond its end cost
    // +inf. fetch(t) is called before each id is read.
    template <class At, class Fetch>
    void fill_column(CostTable &table, uint64_t r, uint64_t length, At at, Fetch fetch) const {
        for (size_t pos : distinct_) {
            const uint64_t t = static_cast<uint64_t>(tokens_[pos]);
            fetch(t);
            table.row(pos)[r] =
                within_row(tokens_[pos], length) ? pairing_cost_of_value(at(t)) : kInfinity;
        }
    }

    template <class At>
    void fill_column(CostTable &table, uint64_t r, uint64_t length, At at) const {
        fill_column(table, r, length, at, [](uint64_t) {});
    }

    // Copies the costs to the repeated positions and finishes the table.
    void complete(CostTable &table) const;

    // The first position of each id, in order of position.
    const std::vector<size_t> &positions() const { return distinct_; }

private:
    const int64_t *tokens_;
    std::vector<size_t> first_;
    std::vector<size_t> distinct_;
};

}  // namespace trellisk
