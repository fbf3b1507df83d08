// One sequence looked at closely: the alignment traced back, each window's minimum, null trials.
#include "inspect.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "permutation/trial.h"
#include "platform/pool.h"
#include "row_trials.h"
#include "scoring/cost_fill.h"
#include "scoring/kernels.h"
#include "scoring/pairing.h"
#include "scoring/statistic.h"
#include "trial_streams.h"

namespace trellisk {

namespace {

// Which candidate a cell of the alignment table took.
enum Choice : uint8_t { kTokenGap, kRowGap, kPair };

}  // namespace

// Works in three passes: fill the table once and keep some rows, walk back from (k, k) while
// refilling one segment at a time, then reverse the walk and add up the totals. Both fills go
// through next_row, so the choices read on the way back belong to exactly the values computed on
// the way down.
std::vector<AlignmentStep> best_alignment(const CostTable &costs, uint64_t k64, float gamma,
                                          ScoreCell cell) {
    const size_t k = static_cast<size_t>(k64);
    const uint64_t n = costs.n();
    // Table columns count from 1 and key rows wrap round: with n = 5 and shift 3, columns 1 to 4
    // are rows 3, 4, 0 and 1. When k exceeds n, a key row appears in more than one column.
    const auto row_of = [&](size_t j) { return (cell.shift + j - 1) % n; };
    const auto cost_of = [&](size_t e, size_t j) {
        return costs.row(cell.start + e - 1)[row_of(j)];
    };
    // Row e of the table from row e - 1, columns 0 .. width, and each cell's
    // choice: nan_min(nan_min(A, B), D), and which operand it returns.
    const auto next_row = [&](size_t e, size_t width, const float *up, float *here,
                              uint8_t *choice) {
        // One product, not a running sum, so that rounding matches the border totals written at
        // the end.
        here[0] = static_cast<float>(e) * gamma;
        for (size_t j = 1; j <= width; ++j) {
            const float a = up[j] + gamma;
            const float b = here[j - 1] + gamma;
            const float d = cost_of(e, j) + up[j - 1];
            // Ties keep the earlier operand: for a = b = d = 2 both tests are false and the cell
            // is a token gap. The isnan tests let a number replace a NaN, while a NaN on the right
            // never wins against a number.
            const bool b_wins = std::isnan(a) || b < a;
            const float ab = b_wins ? b : a;
            const bool d_wins = std::isnan(ab) || d < ab;
            here[j] = d_wins ? d : ab;
            if (choice != nullptr) choice[j] = d_wins ? kPair : b_wins ? kRowGap : kTokenGap;
        }
    };

    // Step 1: the table once, keeping every `segment`-th row. A whole table
    // of choices would take k^2 bytes; this takes about 4 k^1.5 for the rows
    // kept and k^1.5 for one segment's choices, at twice the work.
    const size_t segment =
        std::max<size_t>(1, static_cast<size_t>(std::sqrt(static_cast<double>(k))));
    // Rows 0, segment, 2 * segment and so on: k = 10 gives segment 3 and keeps rows 0, 3, 6 and 9,
    // each of k + 1 cells.
    std::vector<float> kept((k / segment + 1) * (k + 1));
    std::vector<float> up(k + 1), here(k + 1);
    for (size_t j = 0; j <= k; ++j) up[j] = static_cast<float>(j) * gamma;
    std::copy(up.begin(), up.end(), kept.begin());
    for (size_t e = 1; e <= k; ++e) {
        next_row(e, k, up.data(), here.data(), nullptr);
        // After the swap `up` holds row e, which is what the copy below must keep; `here` is
        // scratch for the next row.
        std::swap(up, here);
        if (e % segment == 0)
            std::copy(up.begin(), up.end(), kept.begin() + (e / segment) * (k + 1));
    }

    // Step 2: back from (k, k), a segment of rows at a time: its rows again
    // from the row kept above it, with their choices, then the path through
    // them; at the border, the border's gaps.
    std::vector<uint8_t> choice(segment * (k + 1));
    // Filled from the end of the alignment to its start, with totals left at 0 until the order is
    // reversed.
    std::vector<AlignmentStep> back;
    size_t e = k, j = k;
    while (e > 0 && j > 0) {
        // The nearest kept row strictly above e. With segment 3, e = 10 gives 9 and e = 9 gives 6;
        // dividing e itself would give 9 again, and the walk would never advance.
        const size_t top = (e - 1) / segment * segment;
        // Columns 0 .. j are enough, because the path only moves up or left and a cell depends on
        // nothing to its right.
        std::copy(kept.begin() + (top / segment) * (k + 1),
                  kept.begin() + (top / segment) * (k + 1) + j + 1, up.begin());
        for (size_t r = top + 1; r <= e; ++r) {
            next_row(r, j, up.data(), here.data(), choice.data() + (r - top - 1) * (k + 1));
            std::swap(up, here);
        }
        // Stops at the kept row, where the next segment takes over, or at column 0, whose choices
        // are never written.
        while (e > top && j > 0) {
            switch (choice[(e - top - 1) * (k + 1) + j]) {
                case kPair:
                    back.push_back({AlignmentStep::Kind::pair, cell.start + e - 1, row_of(j),
                                    cost_of(e, j), 0.0f});
                    --e;
                    --j;
                    break;
                case kRowGap:
                    // A row gap consumes no token, so its position is a filler 0; likewise the row
                    // of a token gap.
                    back.push_back({AlignmentStep::Kind::row_gap, 0, row_of(j), gamma, 0.0f});
                    --j;
                    break;
                default:
                    back.push_back(
                        {AlignmentStep::Kind::token_gap, cell.start + e - 1, 0, gamma, 0.0f});
                    --e;
                    break;
            }
        }
    }
    std::vector<AlignmentStep> steps;
    steps.reserve(back.size() + e + j);
    // The walk ended with e or j at 0, so at most one of these two loops adds steps.
    for (size_t i = 1; i <= e; ++i)
        steps.push_back({AlignmentStep::Kind::token_gap, cell.start + i - 1, 0, gamma,
                         static_cast<float>(i) * gamma});
    for (size_t i = 1; i <= j; ++i)
        steps.push_back(
            {AlignmentStep::Kind::row_gap, 0, row_of(i), gamma, static_cast<float>(i) * gamma});

    // Step 3: the totals, from the border cell the path leaves, T[e][0] or
    // T[0][j] (0 * gamma for the corner), one rounded addition a step.
    float total = static_cast<float>(e + j) * gamma;
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
        // The same additions in the same order as next_row made along this path, which is why the
        // last total equals the cell's value exactly.
        total = total + it->cost;
        it->total = total;
        steps.push_back(*it);
    }
    return steps;
}

std::vector<float> window_statistics(const CostTable &costs, uint64_t k, float gamma) {
    const ShiftsKernel shifts = shifts_kernel_for(active_isa());
    const kernels::KernelArgs args = kernel_arguments(costs, k, gamma, arithmetic_for(gamma));
    const uint64_t n = costs.n();
    // Rounded up: 10 shifts in 8 lanes take 2 blocks, and the 6 surplus values are computed but
    // not read below.
    const size_t blocks = static_cast<size_t>((n + shifts.lanes - 1) / shifts.lanes);
    std::vector<kernels::ShiftsJob> jobs(blocks);
    std::vector<float> values(blocks * shifts.lanes);
    // The subtraction is unsigned, so a k above the length would wrap to a huge size.
    std::vector<float> out(costs.length() - k + 1);
    for (size_t s = 0; s < out.size(); ++s) {
        for (size_t b = 0; b < blocks; ++b) jobs[b] = {s, b * shifts.lanes};
        if (!shifts.run(args, jobs.data(), blocks, values.data())) throw std::bad_alloc();
        // Lane q of job b is shift b * lanes + q: values[i] is shift i.
        float minimum = __builtin_nanf("");
        // Starting from NaN lets the first number replace it, so NaN remains only when no shift
        // gave a number.
        for (uint64_t i = 0; i < n; ++i) minimum = nan_min(minimum, values[i]);
        out[s] = canonical_nan(minimum);
    }
    return out;
}

std::vector<float> null_statistics(WorkerPool &pool, const TokenSequence &tokens, uint64_t n,
                                   uint64_t k, uint64_t vocab_size, float gamma, uint64_t seed,
                                   uint64_t row, uint64_t trials, unsigned threads) {
    const TrialPlan plan(tokens, n, k, vocab_size, 0.0f);
    const PhiloxKey key = seed_key(seed);
    std::vector<float> out(static_cast<size_t>(trials));
    // The pool's sum serves as a parallel loop: each trial writes its own element of `out`, so no
    // lock is needed, and the returned zeros carry nothing.
    pool.sum(
        trials,
        [&](uint64_t begin, uint64_t end) -> uint64_t {
            // One table and one scratch vector per range, refilled for each trial and never shared
            // between ranges.
            CostTable table(tokens.size(), n);
            std::vector<float> cheapest(tokens.size());
            for (uint64_t t = begin; t < end; ++t) {
                // The stream depends on the key, row and trial number alone, so the way trials are
                // split among threads does not change the results.
                fill_trial_costs_on_ids(plan, trial_stream(key, row, t), table, cheapest);
                out[static_cast<size_t>(t)] = min_statistic(table, k, gamma);
            }
            return 0;
        },
        threads == 0 ? ~0u : threads);
    return out;
}

Inspection inspect_sequence(WorkerPool &pool, const StridedKey &key, const EngineSettings &settings,
                            const TokenSequence &tokens, uint64_t row, uint64_t trials,
                            bool windows) {
    const uint64_t n = settings.n, length = tokens.size();
    const uint64_t k = settings.window.value_or(length);
    if (n == 0 || n > key.rows())
        throw EngineError("n = " + std::to_string(n) + " must lie between 1 and the key's " +
                          std::to_string(key.rows()) + " rows");
    // Tested before the window, since an unset window would make k = 0 here and blame the wrong
    // setting.
    if (length == 0) throw EngineError("the sequence is empty");
    // The cast would turn a negative id into a very large one, so one comparison covers both ends
    // of the vocabulary.
    for (size_t i = 0; i < tokens.size(); ++i)
        if (static_cast<uint64_t>(tokens[i]) >= key.columns)
            throw EngineError("token " + std::to_string(i) + " is " + std::to_string(tokens[i]) +
                              ", outside the key's vocabulary 0 .. " +
                              std::to_string(key.columns - 1));
    // Both window_statistics and best_alignment rely on this range without testing it themselves.
    if (k == 0 || k > length)
        throw EngineError("the window k = " + std::to_string(k) + " must lie between 1 and the " +
                          std::to_string(length) + " tokens");
    if (trials > kLayoutTrials || row >= kLayoutRows)
        throw EngineError("trials and the row's index must lie below 2^40");
    const std::vector<size_t> first = first_occurrences(tokens.data(), tokens.size());
    size_t distinct = 0;
    // A position counts when it is its token's first occurrence: tokens 7, 3, 7 give 0, 1, 0 and
    // so 2 distinct ids.
    for (size_t i = 0; i < first.size(); ++i) distinct += first[i] == i;
    if (trials > 0 && !fits_trial_range(distinct, n))
        throw EngineError(
            "the sequence's trials would read more key entries than a trial's stream");

    Inspection result;
    CostTable costs(tokens.size(), n);
    // The table must be filled before the three uses below, which share it; the null trials build
    // their own.
    fill_costs(costs, tokens.data(), key);
    result.located = located_min_statistic(costs, k, settings.gamma);
    // Without a cell there is no path to trace, and the steps stay empty.
    if (result.located.cell)
        result.steps = best_alignment(costs, k, settings.gamma, *result.located.cell);
    if (windows) result.window_statistics = window_statistics(costs, k, settings.gamma);
    if (trials > 0)
        result.null_statistics = null_statistics(pool, tokens, n, k, key.columns, settings.gamma,
                                                 settings.seed, row, trials, settings.threads);
    return result;
}

}  // namespace trellisk
