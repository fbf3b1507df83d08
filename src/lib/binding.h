// Binding of fast-call arguments to parameters, and the exceptions raised from a call frame.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "conversions/failure.h"

namespace trellisk {

// The parameter list of one function: every parameter positional-or-keyword.
struct CallSignature {
    const char *function;
    const char *const *parameters;
    Py_ssize_t count;
    Py_ssize_t required;
};

// Maps args[0 .. nargs) and the keyword values that follow them onto
// slots[0 .. count), storing borrowed references. On failure raises the
// TypeError that CPython's own binding raises and returns false.
bool bind_arguments(const CallSignature &signature, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, PyObject **slots);

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string format_parameter_list(const std::vector<const char *> &names);

// A conversion's exact TypeError becomes "argument '{parameter}': {text}",
// keeping its __cause__; any other exception is returned unchanged.
Failure wrap_argument_error(const char *parameter, Failure failure);

// Runs one conversion; on failure raises its exception, rewrapped with the
// parameter's name when it is exactly a TypeError.
template <class T>
bool convert(bool (*conversion)(PyObject *, T &, Failure &), const char *parameter,
             PyObject *object, T &out) {
    Failure failure;
    if (conversion(object, out, failure)) return true;
    wrap_argument_error(parameter, std::move(failure)).restore();
    return false;
}

}  // namespace trellisk
