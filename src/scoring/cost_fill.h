// Filling the cost table from a key: a matrix read from Python, or a key read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cost_table.h"
#include "key_matrix.h"
#include "strided_key.h"

namespace trellisk {

// Fills C[pos][r] from the first n rows of a key that has at least n rows,
// reading only the entries at the tokens' ids, each distinct id once per row,
// and finishes the table.
void fill_costs(CostTable &table, const int64_t *tokens, const KeyMatrix &xi);
void fill_costs(CostTable &table, const int64_t *tokens, const StridedKey &xi);

// For each position, the first position holding the same token id.
std::vector<size_t> first_occurrences(const int64_t *tokens, size_t length);

}  // namespace trellisk
