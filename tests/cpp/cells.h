// Comparing cells of the score table in tests, "none" included.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scoring/located.h"

namespace trellisk {

// Turns optional score cells into readable test failures: same_cell compares two of them and, on a
// mismatch, prints both through cell_text.
inline std::string cell_text(const std::optional<ScoreCell> &cell) {
    if (!cell) return "none";
    return "(" + std::to_string(cell->start) + ", " + std::to_string(cell->shift) + ")";
}

// Two empty optionals compare equal, so "none" matches "none" but fails against a cell.
inline ::testing::AssertionResult same_cell(const std::optional<ScoreCell> &got,
                                            const std::optional<ScoreCell> &want) {
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "cell " << cell_text(got) << ", want " << cell_text(want);
}

}  // namespace trellisk
