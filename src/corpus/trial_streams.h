// Where each trial of a corpus draws its key entries: one Philox stream per (seed, row, trial).
#pragma once

#include <cstdint>

#include "platform/key_stream.h"

namespace trellisk {

// The stream layout. Trial t (0-based: the test's trial number j is t + 1) of
// input row i under the 64-bit seed S reads Philox4x32-10 keyed by S (low
// 32 bits as the first key word, high 32 bits as the second) from block
//     i * 2^88 + t * 2^48
// on, the block number being the 128-bit counter (least significant word
// first); word p of the stream is lane p mod 4 of block p / 4. Within the
// trial, the entry of key row r for the d-th distinct token id inside the
// vocabulary, in order of first occurrence, is word d * row_words + r, with
// row_words = n rounded up to a multiple of 4, and its value is
// (word >> 8) * 2^-24. So i < 2^40, t < 2^40 and a trial reads fewer than
// 2^48 blocks, and no two trials share a word.
constexpr uint64_t kLayoutRows = uint64_t{1} << 40;
constexpr uint64_t kLayoutTrials = uint64_t{1} << 40;
constexpr uint128 kLayoutTrialWords = uint128{4} << 48;

// The Philox key of a seed.
PhiloxKey seed_key(uint64_t seed);

// The stream of trial `trial` of row `row`, at the first word of its range.
// Requires row < kLayoutRows and trial < kLayoutTrials.
KeyStream trial_stream(const PhiloxKey &key, uint64_t row, uint64_t trial);

// Words one trial reads at most: distinct * row_words, which may exceed 2^64.
uint128 trial_words(uint64_t distinct, uint64_t n);

// Whether a trial of `distinct` ids against n key rows stays within its range.
inline bool fits_trial_range(uint64_t distinct, uint64_t n) {
    return trial_words(distinct, n) <= kLayoutTrialWords;
}

}  // namespace trellisk
