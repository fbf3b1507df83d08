// Bounded trials' draws: consecutive words into the chunk's table, the cheap bound, the costs.
#include <algorithm>
#include <cstring>
#include <limits>

#include "bounded_trial.h"
#include "scoring/approx_log.h"
#include "scoring/pairing.h"
#include "scoring/quads.h"
#include "scoring/sweep.h"
#include "stopwatch.h"

namespace trellisk {

namespace {

// Costs per id only from this many rows up (draw).
constexpr size_t kCostedRows = 16;

// Each word's top 24 bits, a key entry's j (key_value), in place; returns the
// largest. Four at a time (j < 2^24 compares as a signed word), in four
// independent running maxima so that the loop is not one long chain.
uint32_t to_entries(uint32_t *words, size_t count) {
    uint32_t result = 0;
    if (count < 16) {
        for (size_t r = 0; r < count; ++r) result = std::max(result, words[r] >>= 8);
        return result;
    }
    using Words = int32_t __attribute__((vector_size(16)));
    Words largest[4] = {};
    size_t r = 0;
    for (; r + 16 <= count; r += 16)
        for (int m = 0; m < 4; ++m) {
            const Quad j = load_quad(words + r + 4 * m) >> 8;
            store_quad(words + r + 4 * m, j);
            const Words w = reinterpret_cast<Words>(j);
            largest[m] = w > largest[m] ? w : largest[m];
        }
    for (const Words &lanes : largest)
        for (int l = 0; l < 4; ++l) result = std::max(result, static_cast<uint32_t>(lanes[l]));
    for (; r < count; ++r) result = std::max(result, words[r] >>= 8);
    return result;
}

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
        active_stripe_write()(block, n, table, width);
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

// Step 1: the chunk's entries, as j values in its table, or, by diagonal in
// a trial of one chunk without the cheap bound, already its costs of kind
// `costs` (costed_). Unless
// `again`, each id's cheapest cost joins the cheap bound as soon as its
// entries are drawn, and drawing stops once the bound decides the chunk.
// Where the trial keeps each id's entries (by diagonal, over several chunks),
// costs (by diagonal, in a trial of one chunk) or costs (by rows), an id it
// has drawn is copied from there; again (the same chunk once more, for
// library costs), kept costs are not used.
//
// Costs by diagonal come from each id's entries, once per id: fewer than the
// chunk's positions where ids repeat. While the cheap bound is taken they
// are made from the table instead (make_costs), since a chunk it decides
// needs none; so they are over several chunks, and for fewer than
// kCostedRows rows.
void BoundedTrials::draw(const KeyStream &origin, bool again, Costs costs, TrialProfile *profile) {
    ++chunk_;
    converted_.clear();
    const double t = plan_->test_result();
    const size_t n = static_cast<size_t>(n_);
    const bool by_rows = geometry_.by_rows;
    // The bound is taken once a chunk has ids known to it, and again when
    // more were drawn. It costs a pass over the chunk's positions each time,
    // which pays only where it decides chunks: it is left out while it
    // decides fewer than one in ten (still_pays).
    const bool bounding =
        !again && cheap_bound_holds() &&
        TrialChoices::still_pays(choices_->cheap_chunks, choices_->cheap_decided,
                                 choices_->cheap_chunks, 1, choices_->cheap_skipped);
    if (bounding) ++choices_->cheap_chunks;
    // What the trial keeps of each id: over several chunks its entries, in a
    // trial of one chunk its costs (none then while the table holds entries).
    const bool keep_costs = !by_rows && geometry_.chunk_windows == geometry_.windows;
    // Costs per id pay in a trial of one chunk, where no id is costed twice;
    // over several chunks the ids are costed again in each chunk anyway, in
    // calls of n entries that cost more than one over the whole table when n
    // is small.
    costed_ = keep_costs && !bounding && n >= kCostedRows;
    const bool kept = geometry_.kept && (!keep_costs || (costed_ && !again));
    auto *kept_entries = reinterpret_cast<uint32_t *>(kept_.get());
    const uint32_t infinite_bits = [] {
        uint32_t bits;
        std::memcpy(&bits, &kInfinity, sizeof bits);
        return bits;
    }();
    bool unchecked = true;
    size_t stripes = 0, next_check = 1, since_check = 0;
    // A chunk of one window also has its bound taken before every position,
    // at no pass over the chunk: the positions drawn so far at their ids'
    // cheapest costs, the others at the cheapest cost of any entry, which is
    // no higher (window_lower_bound's sum, and its widening). In the trial's
    // first chunk with no id repeated, no position after them has been drawn,
    // so that is the whole bound, and the passes are left out.
    const bool one_window = bounding && width_ == k_;
    const bool running_only = one_window && chunk_first_ == 0 && !repeats_;
    const float lowest_entry_cost = cheapest_library_cost(kEntries - 1);
    const double any_entry = -static_cast<double>(lowest_entry_cost);
    const double widening = lower_bound_widening(k_, width_);
    double drawn_sum = 0.0;  // -A of the positions drawn so far
    for (size_t first = 0; first < width_; first += 16) {
        const size_t count = std::min<size_t>(16, width_ - first);
        for (size_t local = first; local < first + count; ++local) {
            const size_t d = distinct_of_[chunk_first_ + local];
            if (one_window && local > 0) {
                const size_t before = distinct_of_[chunk_first_ + local - 1];
                if (before != TrialPlan::kOutside) {
                    const float cheapest = id_cheapest_[before];
                    drawn_sum += drawn_in_[before] != trial_ ? any_entry
                                 : cheapest < 0.0f           ? -static_cast<double>(cheapest)
                                                             : 0.0;
                }
                const double bound =
                    -(drawn_sum + any_entry * static_cast<double>(width_ - local)) * widening;
                if (t < bound) {
                    lowest_ = bound;
                    ++choices_->cheap_decided;
                    return;
                }
            }
            if (d == TrialPlan::kOutside) {
                // Costs of positions beyond every row are +inf (by rows, made later).
                if (!by_rows)
                    std::fill_n(block_.data() + (15 - local % 16) * n, n,
                                costed_ ? infinite_bits : 0u);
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
                const uint32_t *source = kept_entries + d * n;
                if (costed_ && !keep_costs) {  // entries kept, costs wanted
                    std::memcpy(words_.data(), source, n * sizeof(uint32_t));
                    Stopwatch watch(profile, &TrialProfile::logarithms);
                    convert(words_.data(), n, costs);
                    source = words_.data();
                }
                place_entries(local, source);
                continue;
            }
            // A repeated id draws nothing new: the same words again.
            ++since_check;
            // By diagonal, a kept id is drawn where it is kept.
            const bool keeping = kept && !by_rows;
            uint32_t *entries = keeping ? kept_entries + d * n : words_.data();
            if (!run_.empty() && drawn_in_[d] != trial_) {
                // A new id of short rows: its words from the run, made for
                // it and the ids after it when it is not there.
                if (run_trial_ != trial_ || d < run_first_ || d >= run_first_ + run_ids_) {
                    run_trial_ = trial_;
                    run_first_ = d;
                    run_ids_ = std::min(first_of_.size() - d, run_.size() / row_words_);
                    origin.fill(static_cast<uint128>(d) * row_words_, run_ids_ * row_words_,
                                run_.data());
                }
                std::memcpy(entries, run_.data() + (d - run_first_) * row_words_,
                            n * sizeof(uint32_t));
            } else {
                origin.fill(static_cast<uint128>(d) * row_words_, n, entries);
            }
            // Approximate costs straight from the words where the draw makes
            // them: the trial is one chunk, which takes no cheap bound, so
            // its ids' cheapest costs are not wanted and stand at the lowest
            // cost of any entry.
            const bool from_words = costed_ && costs == Costs::approximate;
            const uint32_t largest = from_words ? kEntries - 1 : to_entries(entries, n);
            if (drawn_in_[d] != trial_) {
                drawn_in_[d] = trial_;
                ids_ = std::max(ids_, d + 1);
                id_cheapest_[d] = from_words ? lowest_entry_cost : cheapest_library_cost(largest);
                unchecked = true;
            }
            if (keeping) kept_in_[d] = trial_;
            if (costed_) {
                Stopwatch watch(profile, &TrialProfile::logarithms);
                if (from_words) {
                    active_approximate_word_costs()(entries, n, reinterpret_cast<float *>(entries));
                } else {
                    convert(entries, n, costs);
                }
            }
            place_entries(local, entries);
        }
        if (!by_rows) write_stripe(first, count);
        // The bound costs a pass over the chunk's positions, so it is taken
        // after stripes of 16 positions 1, 2, 3, 4, 6, 9, ..., once the
        // entries drawn since it was last taken are about as many as the
        // positions, and after the last stripe.
        ++stripes;
        const bool last = first + count == width_;
        if (!last && (running_only || stripes < next_check || since_check * n < width_)) continue;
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

// count entries' costs of one kind, in place.
void BoundedTrials::convert(uint32_t *entries, size_t count, Costs costs) {
    auto *values = reinterpret_cast<float *>(entries);
    if (costs == Costs::approximate) {
        active_approximate_costs()(entries, count, values);
    } else {
        for (size_t i = 0; i < count; ++i) values[i] = library_cost(entries[i]);
    }
}

// The chunk's costs from its entries: approximate or library, +inf beyond
// every row (by diagonal, where the draw has not made them already). By rows,
// also the ids' kept costs, the pad columns and the rows repeated within the
// chunk.
void BoundedTrials::make_costs(Costs costs) {
    const size_t n = static_cast<size_t>(n_);
    const auto convert = [&](float *values, size_t count) {
        BoundedTrials::convert(reinterpret_cast<uint32_t *>(values), count, costs);
    };
    if (!geometry_.by_rows) {
        if (costed_) return;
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
