// Streams of uniform 32-bit words from Philox4x32-10, and each thread's own keyed stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "philox.h"
#include "scoring/key_matrix.h"

namespace trellisk {

using uint128 = unsigned __int128;

// The operating system's entropy source could not key a generator.
class EntropyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An endless stream of 32-bit words: word p is lane p mod 4 of Philox4x32-10
// applied to counter floor(p / 4) under the stream's key. Being counter based,
// any word ahead of the current position can be read without drawing the
// ones before it. Positions are taken modulo 2^128.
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

    // Words at position() + first + i * step for i < count, without moving.
    void gather(uint128 first, uint128 step, size_t count, uint32_t *out) const;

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

// The Philox counter of block b, least significant word first.
inline PhiloxCounter counter_of_block(uint128 block) {
    return {static_cast<uint32_t>(block), static_cast<uint32_t>(block >> 32),
            static_cast<uint32_t>(block >> 64), static_cast<uint32_t>(block >> 96)};
}

// A key entry from one word: its top 24 bits times 2^-24, exactly j * 2^-24
// with 0 <= j < 2^24, so never 1.0.
inline float key_value(uint32_t word) { return static_cast<float>(word >> 8) * 0x1p-24f; }

// The key matrix of n rows of vocab_size entries, drawn from the stream's next
// n * vocab_size words in row-major order, one word per entry. This is the
// definition that trials evaluate lazily; it allocates the whole matrix.
KeyMatrix draw_key_matrix(KeyStream &stream, uint64_t n, uint64_t vocab_size);

// Fills a buffer from the entropy source (getrandom, or /dev/urandom where the
// kernel lacks it). Throws EntropyError when neither works.
void fill_from_entropy(void *buffer, size_t size);

// The calling thread's stream: created and keyed at the thread's first use,
// and keyed afresh at the first use after the process was forked, so that a
// child never replays its parent's words. Throws EntropyError.
KeyStream &thread_stream();

}  // namespace trellisk
