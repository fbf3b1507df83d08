// Python arguments to native values: token sequences, unsigned integers, 32-bit floats, key matrices.
#pragma once

#include <cstdint>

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
bool to_key_matrix(PyObject *object, KeyMatrix &out, Failure &failure);

}  // namespace trellisk
