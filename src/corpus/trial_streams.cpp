// The stream layout of a corpus's trials.
#include "trial_streams.h"

namespace trellisk {

// Places each trial's stream by seed, row and trial, and counts the words that a trial spans.
PhiloxKey seed_key(uint64_t seed) {
    return {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
}

KeyStream trial_stream(const PhiloxKey &key, uint64_t row, uint64_t trial) {
    const uint128 block = (static_cast<uint128>(row) << 88) | (static_cast<uint128>(trial) << 48);
    return KeyStream(key, block * 4);
}

uint128 trial_words(uint64_t distinct, uint64_t n) {
    // Widened before the + 3, which could wrap in 64 bits; 3 ids at n = 5 give 24 words.
    return static_cast<uint128>(distinct) * ((static_cast<uint128>(n) + 3) / 4 * 4);
}

}  // namespace trellisk
