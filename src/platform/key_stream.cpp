// Philox key streams: reading ahead, gathering, drawing in order, and each thread's own stream.
#include "key_stream.h"

#include <pthread.h>

#include <memory>
#include <new>

#include "entropy.h"
#include "fork_state.h"
#include "glibc_versions.h"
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
    uint64_t generation;
    KeyStream stream;
};

void release_thread_stream(void *stream) { delete static_cast<ThreadStream *>(stream); }

}  // namespace

KeyStream &thread_stream() {
    // Kept under a pthread key rather than in thread_local storage: glibc
    // allocates a run-time loaded module's thread_local block at its first
    // use in each thread, and ends the process when that allocation fails.
    // Here a failure is an exception, and the next use tries again.
    static pthread_key_t key;
    static const int created = pthread_key_create(&key, release_thread_stream);
    if (created != 0) throw std::bad_alloc();
    auto *s = static_cast<ThreadStream *>(pthread_getspecific(key));
    const uint64_t generation = fork_generation();
    if (s == nullptr) {
        std::unique_ptr<ThreadStream> fresh(
            new ThreadStream{generation, KeyStream::from_entropy()});
        if (pthread_setspecific(key, fresh.get()) != 0) throw std::bad_alloc();
        s = fresh.release();
    } else if (s->generation != generation) {
        s->stream = KeyStream::from_entropy();
        s->generation = generation;
    }
    return s->stream;
}

}  // namespace trellisk
