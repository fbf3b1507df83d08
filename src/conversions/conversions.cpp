// Argument conversions through the sequence, index and float protocols.
#include "conversions.h"

namespace trellisk {

namespace {

// Reads a sequence in one pass through its iterator. `reserve` receives the
// reported length (nothing when the length query fails: that error is
// discarded, the length only sizes the reservation). `step` converts one
// borrowed item and returns false with `failure` set.
//
// An exact list or tuple is read by index instead, as its iterator reads it:
// the length is read again at every step. `direct` takes a run of its items
// for as long as converting them runs no Python code (exact floats and ints),
// converting each as `step` would, and returns how many it took; the item it
// stops at goes through `step`, whose Python code may change the list.
template <class Reserve, class Step, class Direct>
bool read_sequence(PyObject *object, Failure &failure, Reserve reserve, Step step, Direct direct) {
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        auto size = [&] { return PySequence_Fast_GET_SIZE(object); };
        auto items = [&] { return PySequence_Fast_ITEMS(object); };
        PyRef hold = PyRef::borrow(object);  // an item's code may drop the last other reference
        reserve(static_cast<size_t>(size()));
        for (Py_ssize_t i = 0; i < size();) {
            i += static_cast<Py_ssize_t>(direct(items() + i, static_cast<size_t>(size() - i)));
            if (i >= size()) break;
            PyRef item = PyRef::borrow(items()[i++]);
            if (!step(item.get())) return false;
        }
        return true;
    }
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

// Exact floats, and exact ints that fit a double, narrowed into dst.
size_t direct_entries(PyObject *const *items, size_t count, float *dst) {
    size_t i = 0;
    for (; i < count; ++i) {
        PyObject *entry = items[i];
        double value;
        if (Py_IS_TYPE(entry, &PyFloat_Type)) {
            value = PyFloat_AS_DOUBLE(entry);
        } else if (PyLong_CheckExact(entry)) {
            value = PyLong_AsDouble(entry);
            if (value == -1.0 && PyErr_Occurred()) {  // too large: `step` raises it again
                PyErr_Clear();
                break;
            }
        } else {
            break;
        }
        dst[i] = static_cast<float>(value);
    }
    return i;
}

// Exact ints in the int64 range, into dst.
size_t direct_tokens(PyObject *const *items, size_t count, int64_t *dst) {
    size_t i = 0;
    for (; i < count && PyLong_CheckExact(items[i]); ++i) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(items[i], &overflow);
        if (overflow != 0) break;  // `step` raises the OverflowError
        dst[i] = value;
    }
    return i;
}

// Appends what `take` converts of a run of items to `out`; returns how many.
template <class T, class Take>
size_t append_direct(std::vector<T> &out, PyObject *const *items, size_t count, Take take) {
    const size_t start = out.size();
    out.resize(start + count);
    const size_t taken = take(items, count, out.data() + start);
    out.resize(start + taken);
    return taken;
}

size_t no_direct_items(PyObject *const *, size_t) { return 0; }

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
        },
        [&](PyObject *const *items, size_t count) {
            return append_direct(out, items, count, direct_tokens);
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

bool to_key_costs(PyObject *object, KeyCosts &costs, Failure &failure) {
    if (const BufferRead read = read_key_buffer(object, costs, failure);
        read != BufferRead::fall_back)
        return read == BufferRead::done;
    std::vector<float> row;  // the row being read, reused for every row
    return read_sequence(
        object, failure, [&](size_t rows) { costs.expect_rows(rows); },
        [&](PyObject *item) {
            if (const BufferRead read = read_row_buffer(item, costs, failure);
                read != BufferRead::fall_back)
                return read == BufferRead::done;
            row.clear();
            const bool ok = read_sequence(
                item, failure, [&](size_t length) { reserve_more(row, length); },
                [&](PyObject *entry) {
                    float value;
                    if (!to_float32(entry, value, failure)) return false;
                    row.push_back(value);
                    return true;
                },
                [&](PyObject *const *items, size_t count) {
                    return append_direct(row, items, count, direct_entries);
                });
            if (ok) costs.add_row(row.size(), [&](uint64_t c) { return row[c]; });
            return ok;
        },
        no_direct_items);
}

}  // namespace trellisk
