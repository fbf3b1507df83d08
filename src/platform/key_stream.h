// Streams of uniform 32-bit words from Philox4x32-10, and each thread's own keyed stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "philox.h"

namespace trellisk {

// An endless stream of 32-bit words: word p is lane p mod 4 of Philox4x32-10
// applied to counter floor(p / 4) under the stream's key (philox_word). Being
// counter based, any word ahead of the current position can be read without
// drawing the ones before it. Positions are taken modulo 2^128.
class KeyStream {
public:
    KeyStream(PhiloxKey key, uint128 position) : key_(key), position_(position) {}

    // A stream whose key and starting position come from the entropy source.
    // Throws EntropyError when it fails.
    static KeyStream from_entropy();

    const PhiloxKey &key() const { return key_; }
    uint128 position() const { return position_; }

    // The word `offset` places ahead of the current position, without moving.
    uint32_t word_at(uint128 offset) const;

    // Words at position() + first + i * step for i < count, without moving,
    // with the gather of active_isa().
    void gather(uint128 first, uint128 step, size_t count, uint32_t *out) const;

    // The count words from position() + first on, without moving, with the
    // fill of active_isa().
    void fill(uint128 first, size_t count, uint32_t *out) const;

    // The next word; moves on by one. Consecutive calls share a Philox block.
    uint32_t next();

    void advance(uint128 words) { position_ += words; }

private:
    PhiloxKey key_;
    uint128 position_;
    // Block of the most recent next() call, valid while block_counter_ matches.
    uint128 block_counter_ = 0;
    PhiloxCounter block_{};
    bool block_valid_ = false;
};

// The calling thread's stream: created and keyed at the thread's first use,
// and keyed afresh at the first use after the process was forked, so that a
// child never replays its parent's words; released when the thread ends.
// Throws EntropyError, and std::bad_alloc when its record cannot be made.
KeyStream &thread_stream();

}  // namespace trellisk
