// Small owners for interpreter references, so that every exit path releases what it holds.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

namespace trellisk {

// Owns one strong reference (or none) and drops it on scope exit.
class PyRef {
public:
    PyRef() = default;
    // Takes over a new reference; NULL is allowed.
    explicit PyRef(PyObject *owned) : p_(owned) {}
    // Takes a reference of its own to a borrowed object.
    static PyRef borrow(PyObject *borrowed) {
        Py_XINCREF(borrowed);
        return PyRef(borrowed);
    }
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    PyRef(PyRef &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    PyRef &operator=(PyRef &&other) noexcept {
        std::swap(p_, other.p_);
        other.reset();
        return *this;
    }
    ~PyRef() { Py_XDECREF(p_); }

    PyObject *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference to the caller (a new reference, or NULL).
    PyObject *release() { return std::exchange(p_, nullptr); }
    void reset() { Py_CLEAR(p_); }
    // For out-parameters of C-API calls that return new references.
    PyObject **out() {
        reset();
        return &p_;
    }

private:
    PyObject *p_ = nullptr;
};

// A new str of UTF-8 text (new reference), or NULL with the exception pending.
inline PyObject *new_str(const std::string &text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace trellisk
