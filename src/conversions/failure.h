// A Python exception held by a call until its entry point raises it, and how failures travel.
#pragma once

#include <string>

#include "py_ref.h"

namespace trellisk {

// How failures travel, and why three ways:
//
// 1. A bool (or NULL) with the exception pending in the interpreter: binding
//    (bind_arguments), the module body and the init function. Each raises at
//    once and its caller returns NULL straight away, as the C API itself
//    does; nothing runs in between that could disturb the pending exception.
//
// 2. A Failure out-parameter, the exception taken out of the interpreter: the
//    conversions. Between a conversion's failure and the raise, the frame
//    still calls into the interpreter (wrap_argument_error takes str() of the
//    exception and makes a new TypeError), which must not run with an
//    exception pending; and the sequence TypeError is composed only when it
//    is raised. Failure::restore() hands it back to the interpreter.
//
// 3. C++ exceptions from the plain C++ parts (scoring, permutation, platform),
//    which never see Python: LimitError, std::bad_alloc (also from the
//    conversions' native storage), EntropyError, std::system_error. They stop
//    at the frame (guarded() in frames.cpp), which maps them to ValueError,
//    MemoryError and RuntimeError.

class Failure {
public:
    Failure() = default;
    Failure(Failure &&) = default;
    Failure &operator=(Failure &&) = default;
    Failure(PyRef type, PyRef value, PyRef traceback)
        : type_(std::move(type)), value_(std::move(value)), traceback_(std::move(traceback)) {}

    // Takes the interpreter's pending exception, leaving none pending; when an
    // interpreter call failed without setting one, a SystemError instead.
    static Failure take_pending_error();

    // TypeError "'{type}' object cannot be converted to 'Sequence'". Only the
    // object's type is kept; the message is composed when it is raised.
    static Failure sequence_type_error(PyObject *object);

    bool empty() const { return !type_ && !offending_type_; }

    // True when raising this failure would raise exactly TypeError (not a subclass).
    bool is_exact_type_error();

    // Hands the exception to the interpreter with PyErr_Restore; the failure is
    // empty afterwards.
    void restore();

    // Composes the exception now. Afterwards type() and value() are set; value
    // is an exception instance (new reference held by the failure).
    void normalize();
    PyObject *type() const { return type_.get(); }
    PyObject *value() const { return value_.get(); }

private:
    PyRef type_, value_, traceback_;
    PyRef offending_type_;  // set only for a sequence type error not yet composed
};

// "'{qualified type name}' object cannot be converted to '{target}'", with the
// name '<failed to extract type name>' when __qualname__ is missing, not a
// str, or has no UTF-8 form. Leaves no exception pending.
std::string conversion_message(PyObject *type, const char *target);

// The text of an object: str(object) as UTF-8, with lone surrogates turned
// into U+FFFD per ill-formed byte. Returns false with an exception pending
// when str() itself fails.
bool text_of(PyObject *object, std::string &text);

}  // namespace trellisk
