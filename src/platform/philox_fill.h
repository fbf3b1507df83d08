// Consecutive Philox stream words, every word of each block used, for the instruction-set files.
#pragma once

// Included only by philox_gather.cpp and the philox_<isa>.cpp files, each built
// with its own flags: everything here has internal linkage.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "philox.h"

namespace trellisk {
namespace {

// out[i] = word first + i for i < count, computed in runs of Blocks::kBlocks
// consecutive blocks by Blocks::run(key, block, words), which fills
// 4 * kBlocks words and may assume that the lowest counter word does not wrap
// within the run. A run where it would wrap, and the partial blocks at both
// ends, take the same words through a buffer or block by block, so every
// position gets philox_word(key, position) whatever its alignment.
template <class Blocks>
void fill_words_with(const PhiloxKey &key, uint128 first, size_t count, uint32_t *out) {
    constexpr size_t kWords = 4 * Blocks::kBlocks;
    uint32_t buffer[kWords];
    size_t done = 0;
    while (done < count) {
        const uint128 position = first + done;
        const uint128 block = block_of(position);
        const unsigned skip = lane_of(position);
        const size_t take = count - done < kWords - skip ? count - done : kWords - skip;
        const bool wraps = static_cast<uint32_t>(block) > UINT32_MAX - (Blocks::kBlocks - 1);
        if (wraps) {
            for (size_t i = 0; i < take; ++i) out[done + i] = philox_word(key, position + i);
        } else if (skip == 0 && take == kWords) {
            Blocks::run(key, block, out + done);
        } else {
            Blocks::run(key, block, buffer);
            std::memcpy(out + done, buffer + skip, take * sizeof(uint32_t));
        }
        done += take;
    }
}

}  // namespace
}  // namespace trellisk
