// The token ids of a call: one signed 64-bit integer per item of tokens, in order.
#pragma once

#include <cstdint>
#include <vector>

namespace trellisk {

using TokenSequence = std::vector<int64_t>;

// Whether id t names an entry of a key row of `length` entries, and so can
// pair with that row: 0 <= t < length. A negative id pairs with nothing: it
// lies beyond every row read from Python (read as unsigned it is at least
// 2^63), and beyond the vocabulary of a trial's key alike, however large.
inline bool within_row(int64_t t, uint64_t length) {
    return t >= 0 && static_cast<uint64_t>(t) < length;
}

}  // namespace trellisk
