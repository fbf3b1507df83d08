// Python arguments to native values: token sequences, unsigned integers, 32-bit floats, keys.
#pragma once

#include <cstdint>

#include "buffers.h"
#include "failure.h"
#include "scoring/statistic.h"
#include "scoring/tokens.h"

namespace trellisk {

// Each conversion reads a borrowed object. On success it fills `out` and
// leaves no exception pending; on failure it returns false with the exception
// taken into `failure`, and `out` holds nothing the caller needs to keep.
// Running out of native memory throws std::bad_alloc.

bool to_token_sequence(PyObject *object, TokenSequence &out, Failure &failure);
bool to_uint64(PyObject *object, uint64_t &out, Failure &failure);
bool to_float32(PyObject *object, float &out, Failure &failure);
// Converts xi, handing it to `costs` as it is read: a two-dimensional float
// buffer read in place, and let go before returning, or a sequence of rows,
// each handed over once it is converted. Nothing of xi is kept.
bool to_key_costs(PyObject *object, KeyCosts &costs, Failure &failure);

}  // namespace trellisk
