// Where the statistic lies in the score table: the cell that gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace trellisk {

// A cell of the score table: the window whose first token is `start`, aligned
// with the row list that begins at key row `shift`.
struct ScoreCell {
    size_t start;
    uint64_t shift;

    bool operator==(const ScoreCell &other) const {
        return start == other.start && shift == other.shift;
    }
};

// The statistic, and the earliest cell in the order of the fold (window, then
// shift) among those equal to it. The fold passes over NaN cells, so there is
// no cell when the table has none (no window, or n = 0) or every cell is NaN.
struct LocatedStatistic {
    float statistic;
    std::optional<ScoreCell> cell;
};

}  // namespace trellisk
