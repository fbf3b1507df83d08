// Philox key streams, the entropy source that keys them and each thread's own stream.
#include "key_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "fork_state.h"
#include "philox_gather.h"

namespace trellisk {

// Works the block out afresh and leaves position_ and the cached block_ alone, so it gives the
// word next() would return after `offset` more calls. From position 6, offset 3 makes p = 9, which
// is lane 1 of block 2.
uint32_t KeyStream::word_at(uint128 offset) const {
    const uint128 p = position_ + offset;
    return philox4x32_10(counter_of_block(p >> 2), key_)[static_cast<unsigned>(p & 3)];
}

void KeyStream::gather(uint128 first, uint128 step, size_t count, uint32_t *out) const {
    best_philox_gather()(key_, position_ + first, step, count, out);
}

uint32_t KeyStream::next() {
    const uint128 block = position_ >> 2;
    // The block number is compared on each call because advance() moves position_ without touching
    // the cache: going from 5 to 9 leaves block 1 cached where block 2 is due. block_valid_ covers
    // a new stream, whose block_counter_ of 0 would otherwise match block 0 before block_ was
    // filled.
    if (!block_valid_ || block != block_counter_) {
        block_ = philox4x32_10(counter_of_block(block), key_);
        block_counter_ = block;
        block_valid_ = true;
    }
    return block_[static_cast<unsigned>(position_++ & 3)];
}

KeyMatrix draw_key_matrix(KeyStream &stream, uint64_t n, uint64_t vocab_size) {
    KeyMatrix xi;
    // The 1 taken off leaves room for the n + 1 offsets. Dividing by vocab_size tests the product
    // without forming it, so n * vocab_size below cannot wrap.
    constexpr size_t kMax = std::numeric_limits<size_t>::max() / sizeof(size_t) - 1;
    if (n > kMax || (vocab_size != 0 && n > kMax / vocab_size)) throw std::bad_alloc();
    xi.values.reserve(static_cast<size_t>(n * vocab_size));
    xi.offsets.reserve(static_cast<size_t>(n) + 1);
    for (uint64_t r = 0; r < n; ++r) {
        for (uint64_t c = 0; c < vocab_size; ++c) xi.values.push_back(key_value(stream.next()));
        xi.end_row();
    }
    return xi;
}

void fill_from_entropy(void *buffer, size_t size) {
    // p and left carry over from getrandom to the device, so the fallback fills only what is still
    // missing.
    auto *p = static_cast<unsigned char *>(buffer);
    size_t left = size;
    while (left > 0) {
        // Blocks only until the kernel's pool is first initialised; may return
        // fewer bytes than asked or be interrupted by a signal.
        const ssize_t got = getrandom(p, left, 0);
        if (got > 0) {
            p += got;
            left -= static_cast<size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && errno == ENOSYS) {
            break;
        } else {
            // A return of 0 sets no errno, so EIO stands in for it.
            throw EntropyError(std::string("cannot seed the random generator: getrandom: ") +
                               std::strerror(got < 0 ? errno : EIO));
        }
    }
    if (left == 0) return;

    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw EntropyError(std::string("cannot seed the random generator: /dev/urandom: ") +
                           std::strerror(errno));
    while (left > 0) {
        const ssize_t got = read(fd, p, left);
        if (got > 0) {
            p += got;
            left -= static_cast<size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // errno is saved first because close() may overwrite it. A read of 0 bytes, end of
            // file, counts as failure; retrying it could loop forever.
            const int error = got < 0 ? errno : EIO;
            close(fd);
            throw EntropyError(std::string("cannot seed the random generator: /dev/urandom: ") +
                               std::strerror(error));
        }
    }
    close(fd);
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
    // A forked child inherits this thread's stream with keyed already true, so only the changed
    // generation shows that it must be keyed again. Replacing the whole stream also drops the
    // cached block, whose remaining words the parent may hand out too.
    if (!s.keyed || s.generation != generation) {
        // On failure the thread stays unkeyed and the next use tries again.
        s.stream = KeyStream::from_entropy();
        s.generation = generation;
        s.keyed = true;
    }
    return s.stream;
}

}  // namespace trellisk
