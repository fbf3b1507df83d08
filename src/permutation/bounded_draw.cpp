// Bounded trials' draws: consecutive words into the chunk's table, the cheap bound, the costs.
#include <algorithm>
#include <cstring>
#include <limits>

#include "bounded_trial.h"
#include "scoring/approx_log.h"
#include "scoring/pairing.h"

namespace trellisk {

namespace {

// The largest of count words, with independent running maxima so that the
// loop is not one long chain.
uint32_t largest_word(const uint32_t *words, size_t count) {
    uint32_t lanes[8] = {};
    size_t r = 0;
    for (; r + 8 <= count; r += 8)
        for (size_t q = 0; q < 8; ++q) lanes[q] = std::max(lanes[q], words[r + q]);
    for (; r < count; ++r) lanes[0] = std::max(lanes[0], words[r]);
    uint32_t largest = 0;
    for (uint32_t lane : lanes) largest = std::max(largest, lane);
    return largest;
}

// Four words as a GCC/Clang vector type, the baseline SIMD of the target.
using Quad = uint32_t __attribute__((vector_size(16)));

#if defined(__clang__)
#define TRELLISK_SHUFFLE(a, b, i, j, k, l) __builtin_shufflevector(a, b, i, j, k, l)
#else
#define TRELLISK_SHUFFLE(a, b, i, j, k, l) __builtin_shuffle(a, b, Quad{i, j, k, l})
#endif

// Rows q[0] .. q[3] become the columns.
inline void transpose(Quad (&q)[4]) {
    const Quad t0 = TRELLISK_SHUFFLE(q[0], q[1], 0, 4, 1, 5);
    const Quad t1 = TRELLISK_SHUFFLE(q[0], q[1], 2, 6, 3, 7);
    const Quad t2 = TRELLISK_SHUFFLE(q[2], q[3], 0, 4, 1, 5);
    const Quad t3 = TRELLISK_SHUFFLE(q[2], q[3], 2, 6, 3, 7);
    q[0] = TRELLISK_SHUFFLE(t0, t2, 0, 1, 4, 5);
    q[1] = TRELLISK_SHUFFLE(t0, t2, 2, 3, 6, 7);
    q[2] = TRELLISK_SHUFFLE(t1, t3, 0, 1, 4, 5);
    q[3] = TRELLISK_SHUFFLE(t1, t3, 2, 3, 6, 7);
}

#undef TRELLISK_SHUFFLE

}  // namespace

KeyMatrix BoundedTrials::entries(const KeyStream &stream) const {
    const KeyStream origin(stream.key(), (stream.position() + 3) / 4 * 4);
    const uint64_t vocab_size = plan_->vocab_size();
    KeyMatrix xi;
    xi.values.assign(static_cast<size_t>(n_ * vocab_size), 0.0f);
    for (uint64_t r = 1; r <= n_; ++r) xi.offsets.push_back(static_cast<size_t>(r * vocab_size));
    std::vector<uint32_t> words(row_words_);
    for (size_t d = 0; d < first_of_.size(); ++d) {
        origin.fill(static_cast<uint128>(d) * row_words_, static_cast<size_t>(n_), words.data());
        const uint64_t id = static_cast<uint64_t>(plan_->tokens()[first_of_[d]]);
        for (uint64_t r = 0; r < n_; ++r)
            xi.values[static_cast<size_t>(r * vocab_size + id)] = key_value(words[r]);
    }
    return xi;
}

void BoundedTrials::write_stripe(size_t first_local, size_t count) {
    // block_ row 15 - i holds chunk position first_local + i by table row, so
    // the rows 16 - count .. 15 land on the table indices width - 1 - local,
    // ascending: one contiguous run of count entries per table row.
    const size_t width = width_;
    auto *table = reinterpret_cast<uint32_t *>(table_.get()) + (width - first_local - count);
    const size_t n = static_cast<size_t>(n_);
    const uint32_t *block = block_.data() + (16 - count) * n;
    if (count == 16) {
        // Four rows by four lanes at a time, transposed in registers.
        size_t d = 0;
        for (; d + 4 <= n; d += 4)
            for (size_t lane = 0; lane < 16; lane += 4) {
                Quad q[4];
                for (size_t i = 0; i < 4; ++i)
                    std::memcpy(&q[i], block + (lane + i) * n + d, sizeof(Quad));
                transpose(q);
                for (size_t i = 0; i < 4; ++i)
                    std::memcpy(table + (d + i) * width + lane, &q[i], sizeof(Quad));
            }
        for (; d < n; ++d)
            for (size_t lane = 0; lane < 16; ++lane) table[d * width + lane] = block[lane * n + d];
        return;
    }
    for (size_t d = 0; d < n; ++d)
        for (size_t lane = 0; lane < count; ++lane) table[d * width + lane] = block[lane * n + d];
}

// The entries of chunk position `local`, j values: by rows, in its row; by
// diagonal, entry r in table row (r + local) mod n, through the stripe
// (block_ row 15 - local mod 16).
void BoundedTrials::place_entries(size_t local, const uint32_t *entries) {
    const size_t n = static_cast<size_t>(n_);
    if (geometry_.by_rows) {
        std::memcpy(rows_->row(local), entries, n * sizeof(uint32_t));
        return;
    }
    uint32_t *row_of_table = block_.data() + (15 - local % 16) * n;
    const size_t shift = static_cast<size_t>(local % n_), run = n - shift;
    std::memcpy(row_of_table + shift, entries, run * sizeof(uint32_t));
    std::memcpy(row_of_table, entries + run, shift * sizeof(uint32_t));
}

// The cheap bound over the chunk's windows: every position at its id's
// cheapest cost once the trial has drawn the id (the same entries wherever
// the id occurs), at the lowest cost any entry can have until then, +inf
// beyond every row. Each value is at most the position's cheapest pairing,
// so the bound stays below every value of the chunk whatever the entries not
// yet drawn turn out to be (window_lower_bound has the rest of the argument); when test_result lies
// below it, no value of the chunk is at or below test_result, and lowest_ is set.
bool BoundedTrials::cheap_bound_decides(double t) {
    const float worst = cheapest_library_cost(kEntries - 1);
    for (size_t local = 0; local < width_; ++local) {
        const size_t d = distinct_of_[chunk_first_ + local];
        cheapest_[local] = d == TrialPlan::kOutside ? kInfinity
                           : drawn_in_[d] == trial_ ? id_cheapest_[d]
                                                    : worst;
    }
    const double bound = window_lower_bound(cheapest_.data(), width_, k_);
    if (!(t < bound)) return false;
    lowest_ = bound;
    return true;
}

// Step 1: the chunk's entries, as j values in its table. Unless `again`,
// each id's cheapest cost joins the cheap bound as soon as its entries are
// drawn, and drawing stops once the bound decides the chunk. Where the trial
// keeps each id's entries (by diagonal) or costs (by rows), an id it has
// drawn is copied from there; again (the same chunk once more, for library
// costs), kept costs are not used.
void BoundedTrials::draw(const KeyStream &origin, bool again) {
    ++chunk_;
    converted_.clear();
    const double t = plan_->test_result();
    const size_t n = static_cast<size_t>(n_);
    const bool by_rows = geometry_.by_rows, kept = geometry_.kept;
    auto *kept_entries = reinterpret_cast<uint32_t *>(kept_.get());
    // The bound is taken once a chunk has ids known to it, and again when
    // more were drawn. It costs a pass over the chunk's positions each time,
    // which pays only where it decides chunks: it is left out while it
    // decides fewer than one in ten (still_pays).
    const bool bounding =
        !again && cheap_bound_holds() &&
        TrialChoices::still_pays(choices_->cheap_chunks, choices_->cheap_decided,
                                 choices_->cheap_chunks, 1, choices_->cheap_skipped);
    if (bounding) ++choices_->cheap_chunks;
    bool unchecked = true;
    size_t stripes = 0, next_check = 1, since_check = 0;
    for (size_t first = 0; first < width_; first += 16) {
        const size_t count = std::min<size_t>(16, width_ - first);
        for (size_t local = first; local < first + count; ++local) {
            const size_t d = distinct_of_[chunk_first_ + local];
            if (d == TrialPlan::kOutside) {
                // Costs of positions beyond every row become +inf later.
                if (!by_rows) std::fill_n(block_.data() + (15 - local % 16) * n, n, 0u);
                continue;
            }
            if (by_rows) {
                // A row repeated within the chunk is copied once costs are made.
                if (seen_in_[d] == chunk_) continue;
                seen_in_[d] = chunk_;
                id_row_[d] = local;
                if (kept && !again && kept_in_[d] == trial_) {
                    std::memcpy(rows_->row(local), kept_.get() + d * n, n * sizeof(float));
                    continue;
                }
                converted_.push_back(local);
            } else if (kept && kept_in_[d] == trial_) {
                place_entries(local, kept_entries + d * n);
                continue;
            }
            // A repeated id draws nothing new: the same words again.
            ++since_check;
            uint32_t *entries = words_.data();
            origin.fill(static_cast<uint128>(d) * row_words_, n, entries);
            for (size_t r = 0; r < n; ++r) entries[r] >>= 8;
            if (kept && !by_rows) {
                std::memcpy(kept_entries + d * n, entries, n * sizeof(uint32_t));
                kept_in_[d] = trial_;
            }
            place_entries(local, entries);
            if (drawn_in_[d] != trial_) {
                drawn_in_[d] = trial_;
                ids_ = std::max(ids_, d + 1);
                id_cheapest_[d] = cheapest_library_cost(largest_word(entries, n));
                unchecked = true;
            }
        }
        if (!by_rows) write_stripe(first, count);
        // The bound costs a pass over the chunk's positions, so it is taken
        // after stripes of 16 positions 1, 2, 3, 4, 6, 9, ..., once the
        // entries drawn since it was last taken are about as many as the
        // positions, and after the last stripe.
        ++stripes;
        const bool last = first + count == width_;
        if (!last && (stripes < next_check || since_check * n < width_)) continue;
        next_check = stripes + std::max<size_t>(1, stripes / 2);
        since_check = 0;
        if (bounding && unchecked) {
            unchecked = false;
            if (cheap_bound_decides(t)) {
                ++choices_->cheap_decided;
                return;
            }
        }
    }
}

// The chunk's costs from its entries: approximate or library, +inf beyond
// every row. By rows, also the ids' kept costs, the pad columns and the rows
// repeated within the chunk.
void BoundedTrials::make_costs(Costs costs) {
    const size_t n = static_cast<size_t>(n_);
    auto convert = [&](float *values, size_t count) {
        auto *entries = reinterpret_cast<uint32_t *>(values);
        if (costs == Costs::approximate) {
            active_approximate_costs()(entries, count, values);
        } else {
            for (size_t i = 0; i < count; ++i) values[i] = library_cost(entries[i]);
        }
    };
    if (!geometry_.by_rows) {
        float *table = table_.get();
        convert(table, n * width_);
        for (size_t local = 0; local < width_; ++local)
            if (distinct_of_[chunk_first_ + local] == TrialPlan::kOutside)
                for (size_t d = 0; d < n; ++d) table[d * width_ + (width_ - 1 - local)] = kInfinity;
        return;
    }
    // Kept are the costs the trial's chunks are made of, never those of a
    // chunk made again from library costs.
    const bool keep = geometry_.kept && costs == costs_;
    for (size_t local : converted_) {
        float *row = rows_->row(local);
        convert(row, n);
        if (keep) {
            const size_t d = distinct_of_[chunk_first_ + local];
            std::memcpy(kept_.get() + d * n, row, n * sizeof(float));
            kept_in_[d] = trial_;
        }
    }
    // In order, so that a repeated row's source is finished before it is copied.
    for (size_t local = 0; local < width_; ++local) {
        float *row = rows_->row(local);
        const size_t d = distinct_of_[chunk_first_ + local];
        if (d == TrialPlan::kOutside) {
            std::fill_n(row, row_floats_, kInfinity);
        } else if (id_row_[d] != local) {
            std::memcpy(row, rows_->row(id_row_[d]), row_floats_ * sizeof(float));
        } else {
            rows_->finish_row(local);
        }
    }
}

}  // namespace trellisk
