// Consecutive Philox stream words, every word of each block used, for the instruction-set files.
#pragma once

// Included only by philox_gather.cpp and the philox_<isa>.cpp files, each built
// with its own flags: everything here has internal linkage.
//
// Philox is ten dependent rounds, each a multiply and two exclusive ors on the
// previous round's words, so one set of blocks in flight leaves the processor
// waiting on the multiplier's latency. Blocks::run<C> computes C sets of
// blocks (chains) with their rounds interleaved, which keeps the multiplier
// busy; a run of C chains is exactly the blocks of C runs of one chain side by
// side, so the words and their places do not depend on C.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "philox.h"

namespace trellisk {
namespace {

// Whether the lowest counter word wraps within `blocks` consecutive blocks from `block`.
inline bool low_word_wraps(uint128 block, size_t blocks) {
    return static_cast<uint32_t>(block) > UINT32_MAX - static_cast<uint32_t>(blocks - 1);
}

// Whole runs of C chains from `position`, the first word of a block, while
// count words remain; then fewer chains. Returns the words written.
template <class Blocks, int C>
size_t fill_chains(const PhiloxKey &key, uint128 position, size_t count, uint32_t *out) {
    constexpr size_t kWords = 4 * Blocks::kBlocks * C;
    size_t done = 0;
    while (count - done >= kWords) {
        // Positions, and so blocks, wrap modulo 2^128.
        const uint128 block = block_of(position + done);
        if (low_word_wraps(block, Blocks::kBlocks * C)) break;
        Blocks::template run<C>(key, block, out + done);
        done += kWords;
    }
    if constexpr (C > 1)
        done += fill_chains<Blocks, C / 2>(key, position + done, count - done, out + done);
    return done;
}

// out[i] = word first + i for i < count, computed in runs of C x
// Blocks::kBlocks consecutive blocks by Blocks::run<C>(key, block, words),
// which fills 4 * C * kBlocks words and may assume that the lowest counter
// word does not wrap within the run; C is Blocks::kChains, or a power of two
// below it where fewer words remain. A run where the low word would wrap, and
// the partial blocks at both ends, take the same words through a buffer or
// block by block, so every position gets philox_word(key, position) whatever
// its alignment.
template <class Blocks>
void fill_words_with(const PhiloxKey &key, uint128 first, size_t count, uint32_t *out) {
    constexpr size_t kWords = 4 * Blocks::kBlocks;
    uint32_t buffer[kWords];
    size_t done = 0;
    while (done < count) {
        const uint128 position = first + done;
        const uint128 block = block_of(position);
        const unsigned skip = lane_of(position);
        if (skip == 0) {
            const size_t whole =
                fill_chains<Blocks, Blocks::kChains>(key, position, count - done, out + done);
            done += whole;
            if (whole != 0) continue;
        }
        const size_t take = count - done < kWords - skip ? count - done : kWords - skip;
        if (low_word_wraps(block, Blocks::kBlocks)) {
            for (size_t i = 0; i < take; ++i) out[done + i] = philox_word(key, position + i);
        } else {
            Blocks::template run<1>(key, block, buffer);
            std::memcpy(out + done, buffer + skip, take * sizeof(uint32_t));
        }
        done += take;
    }
}

}  // namespace
}  // namespace trellisk
