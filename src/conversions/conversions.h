// Python arguments to native values: token sequences, unsigned integers, 32-bit floats, keys.
#pragma once

#include <cstdint>
#include <variant>

#include "buffers.h"
#include "failure.h"
#include "scoring/key_matrix.h"
#include "scoring/tokens.h"

namespace trellisk {

// Each conversion reads a borrowed object. On success it fills `out` and
// leaves no exception pending; on failure it returns false with the exception
// taken into `failure`, and `out` holds nothing the caller needs to keep.
// Running out of native memory throws std::bad_alloc.

bool to_token_sequence(PyObject *object, TokenSequence &out, Failure &failure);
bool to_uint64(PyObject *object, uint64_t &out, Failure &failure);
bool to_float32(PyObject *object, float &out, Failure &failure);
// xi read in place: a two-dimensional float buffer, kept exported by `buffer`
// for as long as `key` is read.
struct KeyInPlace {
    BufferView buffer;
    StridedKey key{};
};

// The converted xi: a matrix read through the sequence protocol, or a key
// read in place.
using KeyArgument = std::variant<KeyMatrix, KeyInPlace>;

// What the statistic reads of a converted xi.
inline const KeyMatrix &key_of(const KeyMatrix &matrix) { return matrix; }
inline const StridedKey &key_of(const KeyInPlace &in_place) { return in_place.key; }

bool to_key_matrix(PyObject *object, KeyArgument &out, Failure &failure);

}  // namespace trellisk
