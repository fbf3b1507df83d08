// Deliberately plain detection statistic: one alignment table per (window, shift), all scores kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "key_matrix.h"
#include "located.h"
#include "tokens.h"

namespace trellisk::reference {

// A key row referenced by the row list of one alignment, never copied.
struct RowRef {
    const float *data;
    uint64_t length;
};

// Soft edit distance between a window of m tokens and c key rows.
float levenshtein(const int64_t *window, size_t m, const RowRef *rows, size_t c, float gamma);

// Minimum of levenshtein over every window of k tokens and every cyclic shift
// of the first n rows of xi, folded in row-major order; a NaN result is
// canonical_nan's, the one NaN of every path. The caller keeps the
// inputs within the limits that check_window_length and check_key_rows
// enforce.
float detection_statistic(const TokenSequence &tokens, uint64_t n, uint64_t k, const KeyMatrix &xi,
                          float gamma);

// The same statistic and the cell it comes from (located.h), from the same
// full score table and the same fold.
LocatedStatistic located_statistic(const TokenSequence &tokens, uint64_t n, uint64_t k,
                                   const KeyMatrix &xi, float gamma);

}  // namespace trellisk::reference
