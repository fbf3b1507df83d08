// One permutation trial: a random key, drawn in full or evaluated only where the statistic reads
// it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/key_stream.h"
#include "scoring/cost_table.h"
#include "scoring/key_matrix.h"
#include "scoring/pairing.h"
#include "scoring/tokens.h"

namespace trellisk {

// A key entry from one word: its top 24 bits times 2^-24, exactly j * 2^-24
// with 0 <= j < 2^24, so never 1.0.
inline float key_value(uint32_t word) { return static_cast<float>(word >> 8) * 0x1p-24f; }

// The key matrix of n rows of vocab_size entries, drawn from the stream's next
// n * vocab_size words in row-major order, one word per entry. This is the
// definition that trials evaluate lazily; it allocates the whole matrix.
KeyMatrix draw_key_matrix(KeyStream &stream, uint64_t n, uint64_t vocab_size);

// What every trial of one call shares, read-only: the inputs and, per token
// position, where its pairing costs come from. Requires k <= len(tokens) + 1.
class TrialPlan {
public:
    TrialPlan(const TokenSequence &tokens, uint64_t n, uint64_t k, uint64_t vocab_size,
              float test_result);

    static constexpr size_t kOutside = static_cast<size_t>(-1);

    const TokenSequence &tokens() const { return tokens_; }
    uint64_t n() const { return n_; }
    uint64_t k() const { return k_; }
    uint64_t vocab_size() const { return vocab_size_; }
    float test_result() const { return test_result_; }

    // Whether the statistic reads the key at all (a window of at least one
    // token, at least one shift).
    bool reads_key() const { return reads_key_; }

    // The first position holding the same token id as `pos`, or kOutside when
    // the id lies outside [0, vocab_size) and so pairs with no row.
    size_t source(size_t pos) const { return source_[pos]; }

    // Distinct token ids within [0, vocab_size): the positions that are their
    // own source. 0 when the key is not read.
    size_t distinct() const { return distinct_; }

    // Words one key matrix takes from a stream: n * vocab_size, which may
    // exceed 2^64.
    uint128 words_per_trial() const { return static_cast<uint128>(n_) * vocab_size_; }

private:
    const TokenSequence &tokens_;
    uint64_t n_, k_, vocab_size_;
    float test_result_;
    bool reads_key_;
    std::vector<size_t> source_;
    size_t distinct_ = 0;
};

// Fills a trial's cost table and each position's cheapest pairing from the
// key entries of each distinct id in the vocabulary: a position beyond every
// row costs +inf, a repeated id copies its first position, and the first
// position `pos` of the d-th distinct id (in order of first occurrence) takes
// its entries for rows r .. r + count - 1 from words(pos, d, r, count, out),
// in chunks of at most 256 rows. Finishes the table.
template <class Words>
void fill_trial_costs(const TrialPlan &plan, CostTable &table, float *cheapest, Words words) {
    const uint64_t n = plan.n();
    constexpr size_t kChunk = 256;
    uint32_t chunk[kChunk];
    size_t distinct = 0;
    for (size_t pos = 0; pos < table.length(); ++pos) {
        float *row = table.row(pos);
        const size_t source = plan.source(pos);
        if (source == TrialPlan::kOutside) {
            std::fill(row, row + n, kInfinity);
            cheapest[pos] = kInfinity;
        } else if (source < pos) {
            std::memcpy(row, table.row(source), n * sizeof(float));
            cheapest[pos] = cheapest[source];
        } else {
            float least = kInfinity;
            for (uint64_t r = 0; r < n; r += kChunk) {
                const size_t m = static_cast<size_t>(std::min<uint64_t>(kChunk, n - r));
                words(pos, distinct, r, m, chunk);
                for (size_t i = 0; i < m; ++i) {
                    const float cost = pairing_cost_of_value(key_value(chunk[i]));
                    row[r + i] = cost;
                    least = cost < least ? cost : least;
                }
            }
            cheapest[pos] = least;
            ++distinct;
        }
    }
    table.finish();
}

// One thread's storage for a run of trials, reused from trial to trial.
class TrialWorkspace {
public:
    // Throws std::bad_alloc when the cost table does not fit.
    explicit TrialWorkspace(const TrialPlan &plan);

    // Takes the stream's next n * vocab_size words as the trial's key matrix,
    // row-major, and returns the pairing cost of every (token position, key
    // row) under it. Only the entries at the tokens' ids are evaluated, each
    // distinct id once per row; the stream then moves past the whole matrix.
    // Requires plan.reads_key().
    const CostTable &draw_costs(KeyStream &stream);

    // A value that the statistic (gap cost 0) of the last drawn costs cannot
    // go below, or -inf when none is known: window_lower_bound (bounds.h) of
    // each token's cheapest pairing.
    double lower_bound() const;

private:
    const TrialPlan &plan_;
    std::optional<CostTable> table_;
    std::vector<float> cheapest_;  // per position, its cheapest pairing over all n rows
};

// Bytes one running trial holds: its cost table, the per-position minima and
// the alignment kernel's scratch rows (full_trial_bytes). Saturates at 2^64 - 1.
uint64_t trial_storage_bytes(const TrialPlan &plan);

// 1 when the trial's statistic (gap cost 0) is at or below test_result as
// 32-bit floats, else 0; NaN never counts. Moves the stream past the trial's
// key matrix whether or not the statistic needs to read it. `workspace` may
// be null when the plan does not read the key.
uint64_t run_trial(const TrialPlan &plan, TrialWorkspace *workspace, KeyStream &stream);

// The trial's whole statistic rather than its outcome, from the same draw.
float trial_statistic(const TrialPlan &plan, TrialWorkspace *workspace, KeyStream &stream);

}  // namespace trellisk
