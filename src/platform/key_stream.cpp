// Philox key streams: reading ahead, gathering, drawing in order, and each thread's own stream.
#include "key_stream.h"

#include "entropy.h"
#include "fork_state.h"
#include "philox_gather.h"

namespace trellisk {

uint32_t KeyStream::word_at(uint128 offset) const { return philox_word(key_, position_ + offset); }

void KeyStream::gather(uint128 first, uint128 step, size_t count, uint32_t *out) const {
    active_philox_gather()(key_, position_ + first, step, count, out);
}

void KeyStream::fill(uint128 first, size_t count, uint32_t *out) const {
    active_philox_fill()(key_, position_ + first, count, out);
}

uint32_t KeyStream::next() {
    const uint128 block = block_of(position_);
    if (!block_valid_ || block != block_counter_) {
        block_ = philox4x32_10(counter_of_block(block), key_);
        block_counter_ = block;
        block_valid_ = true;
    }
    return block_[lane_of(position_++)];
}

KeyStream KeyStream::from_entropy() {
    // A 64-bit key and a 128-bit starting position: streams of different
    // threads and processes overlap only with negligible probability.
    uint32_t words[6];
    fill_from_entropy(words, sizeof words);
    const uint128 position = (static_cast<uint128>(words[2]) << 96) |
                             (static_cast<uint128>(words[3]) << 64) |
                             (static_cast<uint128>(words[4]) << 32) | words[5];
    return KeyStream({words[0], words[1]}, position);
}

namespace {

struct ThreadStream {
    bool keyed = false;
    uint64_t generation = 0;
    KeyStream stream{{0, 0}, 0};
};

thread_local ThreadStream this_thread_stream;

}  // namespace

KeyStream &thread_stream() {
    ThreadStream &s = this_thread_stream;
    const uint64_t generation = fork_generation();
    if (!s.keyed || s.generation != generation) {
        // On failure the thread stays unkeyed and the next use tries again.
        s.stream = KeyStream::from_entropy();
        s.generation = generation;
        s.keyed = true;
    }
    return s.stream;
}

}  // namespace trellisk
