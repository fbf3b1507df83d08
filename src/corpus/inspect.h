// One sequence looked at closely: its best window's alignment step by step, every window's
// statistic, and the statistics of its null trials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine.h"
#include "scoring/cost_table.h"
#include "scoring/located.h"
#include "scoring/strided_key.h"
#include "scoring/tokens.h"

namespace trellisk {

class WorkerPool;

// One step of an alignment, in order from the window's first token and row.
struct AlignmentStep {
    enum class Kind : uint8_t {
        pair,       // token `position` paired with key row `row`, at its pairing cost
        token_gap,  // token `position` left unpaired, at gamma
        row_gap,    // key row `row` left unpaired, at gamma
    };
    Kind kind;
    uint64_t position;  // in the sequence; pair and token_gap
    uint64_t row;       // of the key; pair and row_gap
    float cost;
    float total;  // the alignment's cost up to here: the cell of its table the step reaches
};

// The alignment that gives the value of `cell`: the window of k tokens from
// cell.start against the row list from key row cell.shift, traced back
// through its table as the recurrence chose (at each cell the first smallest
// of A, B and D, NaN passed over). The totals are the table's cells along the
// path: a first run of gaps lies on the table's border, where the total
// after e gaps is e * gamma, one product rounded once; after that each total
// is the one before plus the step's cost, rounded once, as the kernels add
// them. The last total is the cell's value, bit for bit. Requires
// 1 <= k <= costs.length(), the cell within the table and its value not NaN.
// Throws std::bad_alloc (it keeps about 5 k^1.5 bytes, and computes the
// table twice).
std::vector<AlignmentStep> best_alignment(const CostTable &costs, uint64_t k, float gamma,
                                          ScoreCell cell);

// Each window's statistic, windows in order: the minimum over its shifts,
// folded in order with NaN passed over (canonical_nan when all are NaN), from
// the kernel of active_isa(). Its minimum is min_statistic's. Requires
// 1 <= k <= costs.length().
std::vector<float> window_statistics(const CostTable &costs, uint64_t k, float gamma);

// The statistics at gap cost gamma of trials 0 .. trials - 1 of input row
// `row`: trial t's key is the one the engine's test draws for it
// (trial_streams.h under `seed`), read at the tokens' ids, so that the
// trials at gamma 0 at or below a statistic are those its test counts. On
// up to `threads` threads of the pool (0: all). Requires every id within
// 0 .. vocab_size - 1, 1 <= k <= len(tokens), n >= 1, row < kLayoutRows,
// trials <= kLayoutTrials and the trials' range to fit (fits_trial_range).
std::vector<float> null_statistics(WorkerPool &pool, const TokenSequence &tokens, uint64_t n,
                                   uint64_t k, uint64_t vocab_size, float gamma, uint64_t seed,
                                   uint64_t row, uint64_t trials, unsigned threads);

// All of it for one sequence under an engine's settings (its n, window,
// gamma, seed and threads): the located statistic (detect's value), the
// best alignment when there is a cell, each window's statistic when
// `windows`, and `trials` null statistics.
struct Inspection {
    LocatedStatistic located{0.0f, std::nullopt};
    std::vector<AlignmentStep> steps;
    std::vector<float> window_statistics;
    std::vector<float> null_statistics;
};

// Throws EngineError, in plain words, for a sequence the engine would not
// score (empty, an id outside the key's columns, shorter than the window, a
// trial range too small) or settings outside its limits, and
// std::bad_alloc.
Inspection inspect_sequence(WorkerPool &pool, const StridedKey &key, const EngineSettings &settings,
                            const TokenSequence &tokens, uint64_t row, uint64_t trials,
                            bool windows);

}  // namespace trellisk
