// The token ids of a call: one signed 64-bit integer per item of tokens, in order.
#pragma once

#include <cstdint>
#include <vector>

namespace trellisk {

// Where an id indexes a key row it is read as unsigned, so a negative id lies
// beyond the end of every row.
using TokenSequence = std::vector<int64_t>;

}  // namespace trellisk
