// Python arguments to native values: token sequences, unsigned integers, 32-bit floats, keys.
#pragma once

#include <cstdint>

#include "buffers.h"
#include "failure.h"
#include "scoring/key_matrix.h"

namespace trellisk {

// Each conversion reads a borrowed object. On success it fills `out` and
// leaves no exception pending; on failure it returns false with the exception
// taken into `failure`, and `out` holds nothing the caller needs to keep.
// Running out of native memory throws std::bad_alloc.

bool to_token_sequence(PyObject *object, TokenSequence &out, Failure &failure);
bool to_uint64(PyObject *object, uint64_t &out, Failure &failure);
bool to_float32(PyObject *object, float &out, Failure &failure);
// The converted xi: a matrix read through the sequence protocol, or a
// two-dimensional float buffer read in place while `buffer` holds it.
struct KeyArgument {
    KeyMatrix matrix;
    BufferView buffer;
    StridedKey strided{};
    bool in_place = false;
};

bool to_key_matrix(PyObject *object, KeyArgument &out, Failure &failure);

}  // namespace trellisk
