// Reading arguments straight from objects that export a buffer (NumPy arrays, array.array, bytes).
#pragma once

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "corpus/columns.h"
#include "failure.h"
#include "py_ref.h"
#include "scoring/statistic.h"
#include "scoring/strided_key.h"
#include "scoring/tokens.h"

namespace trellisk {

// Grows a vector geometrically to hold `extra` more elements, so that many
// exact reservations in a row cost amortised linear time.
template <class T>
void reserve_more(std::vector<T> &v, size_t extra) {
    if (extra > v.max_size() - v.size()) throw std::bad_alloc();
    const size_t needed = v.size() + extra;
    if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() + v.capacity() / 2));
}

// What reading an argument through its buffer came to.
enum class BufferRead {
    done,       // read: the caller takes the value
    fall_back,  // no buffer of the kind needed: read the object as a sequence
    failed,     // the exporter ran out of memory: `failure` holds its MemoryError
};

// Owns one exported buffer and releases it on scope exit.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    ~BufferView() { release(); }

    // Asks the object for a read-only buffer with strides and format: done
    // when it is held. An object that exports none, or refuses this request,
    // falls back to the sequence path with no exception pending (acquire in
    // buffers.cpp says why). An exporter's MemoryError fails the conversion.
    BufferRead acquire(PyObject *object, Failure &failure);
    void release();
    const Py_buffer &get() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Reads a one-dimensional integer or bool buffer into `out`. Falls back, with
// `out` untouched, when the object has no such buffer or holds a value the
// sequence path rejects, so that the sequence path raises its own error.
BufferRead read_token_buffer(PyObject *object, TokenSequence &out, Failure &failure);

// Hands a two-dimensional float16/32/64 buffer in native byte order, read in
// place, to `costs` as the whole key, and releases it before returning. Falls
// back, handing over nothing, for every other object.
BufferRead read_key_buffer(PyObject *object, KeyCosts &costs, Failure &failure);

// A held buffer as a two-dimensional float16/32/64 key in native byte order,
// read in place, or nothing for any other buffer.
std::optional<StridedKey> key_in_place(const Py_buffer &view);

// A held buffer as a one-dimensional integer column in native byte order,
// read in place (bool buffers are not integers here), or nothing.
std::optional<IntColumn> integer_column(const Py_buffer &view);

// Hands a one-dimensional float buffer to `costs` as the next row. Falls back,
// handing over nothing, for every other object.
BufferRead read_row_buffer(PyObject *object, KeyCosts &costs, Failure &failure);

}  // namespace trellisk
