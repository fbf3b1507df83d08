// Argument conversions through the sequence, index and float protocols.
#include "conversions.h"

namespace trellisk {

namespace {

// Reads a sequence in one pass through its iterator. `reserve` receives the
// reported length (nothing when the length query fails: that error is
// discarded, the length only sizes the reservation). `step` converts one
// borrowed item and returns false with `failure` set.
template <class Reserve, class Step>
bool read_sequence(PyObject *object, Failure &failure, Reserve reserve, Step step) {
    if (!PySequence_Check(object)) {
        failure = Failure::sequence_type_error(object);
        return false;
    }
    const Py_ssize_t length = PySequence_Size(object);
    if (length < 0)
        Failure::take_pending_error();
    else
        reserve(static_cast<size_t>(length));

    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) {
        failure = Failure::take_pending_error();
        return false;
    }
    while (PyRef item{PyIter_Next(iterator.get())}) {
        if (!step(item.get())) return false;
    }
    if (PyErr_Occurred()) {
        failure = Failure::take_pending_error();
        return false;
    }
    return true;
}

bool to_token(PyObject *item, int64_t &out, Failure &failure) {
    PyRef index(PyNumber_Index(item));
    if (!index) {
        failure = Failure::take_pending_error();
        return false;
    }
    const long value = PyLong_AsLong(index.get());
    if (value == -1 && PyErr_Occurred()) {
        failure = Failure::take_pending_error();
        return false;
    }
    out = value;
    return true;
}

}  // namespace

bool to_token_sequence(PyObject *object, TokenSequence &out, Failure &failure) {
    out.clear();
    if (const BufferRead read = read_token_buffer(object, out, failure);
        read != BufferRead::fall_back)
        return read == BufferRead::done;
    return read_sequence(
        object, failure, [&](size_t length) { reserve_more(out, length); },
        [&](PyObject *item) {
            int64_t token;
            if (!to_token(item, token, failure)) return false;
            out.push_back(token);
            return true;
        });
}

bool to_uint64(PyObject *object, uint64_t &out, Failure &failure) {
    PyRef index(PyNumber_Index(object));
    if (!index) {
        failure = Failure::take_pending_error();
        return false;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        failure = Failure::take_pending_error();
        return false;
    }
    out = value;
    return true;
}

bool to_float32(PyObject *object, float &out, Failure &failure) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        failure = Failure::take_pending_error();
        return false;
    }
    out = static_cast<float>(value);
    return true;
}

bool to_key_matrix(PyObject *object, KeyArgument &key, Failure &failure) {
    KeyInPlace &in_place = key.emplace<KeyInPlace>();
    if (const BufferRead read = take_key_buffer(object, in_place.buffer, in_place.key, failure);
        read != BufferRead::fall_back)
        return read == BufferRead::done;
    KeyMatrix &out = key.emplace<KeyMatrix>();
    return read_sequence(
        object, failure, [&](size_t rows) { reserve_more(out.offsets, rows); },
        [&](PyObject *row) {
            if (const BufferRead read = append_row_buffer(row, out, failure);
                read != BufferRead::fall_back)
                return read == BufferRead::done;
            const bool ok = read_sequence(
                row, failure, [&](size_t length) { reserve_more(out.values, length); },
                [&](PyObject *entry) {
                    float value;
                    if (!to_float32(entry, value, failure)) return false;
                    out.values.push_back(value);
                    return true;
                });
            if (ok) out.end_row();
            return ok;
        });
}

}  // namespace trellisk
