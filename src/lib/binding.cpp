// Argument binding with CPython's messages, and the rewrapping of conversion errors.
#include "binding.h"

#include <cstring>

namespace trellisk {

namespace {

// Raises TypeError with the message as its value and no traceback.
void raise_type_error(const std::string &message) {
    PyObject *text = new_str(message);
    if (!text) return;  // the MemoryError of the failed allocation is pending
    Py_INCREF(PyExc_TypeError);
    PyErr_Restore(PyExc_TypeError, text, nullptr);
}

// Raises the pending exception, or SystemError when none is set.
void raise_pending() { Failure::take_pending_error().restore(); }

// Index of the parameter whose name has exactly these bytes, or -1.
Py_ssize_t find_parameter(const CallSignature &signature, const char *name, Py_ssize_t size) {
    for (Py_ssize_t i = 0; i < signature.count; ++i) {
        const char *parameter = signature.parameters[i];
        if (std::strlen(parameter) == static_cast<size_t>(size) &&
            std::memcmp(parameter, name, size) == 0)
            return i;
    }
    return -1;
}

bool bind_keyword(const CallSignature &signature, PyObject *name, PyObject *value,
                  PyObject **slots) {
    if (name == nullptr) {
        raise_pending();
        return false;
    }
    if (!PyUnicode_Check(name)) {
        raise_type_error(
            conversion_message(reinterpret_cast<PyObject *>(Py_TYPE(name)), "PyString"));
        return false;
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    Py_ssize_t index = -1;
    if (utf8 == nullptr)
        PyErr_Clear();  // lone surrogates: no parameter can have that name
    else
        index = find_parameter(signature, utf8, size);
    if (index < 0) {
        std::string keyword;
        if (!text_of(name, keyword)) {
            raise_pending();
            return false;
        }
        raise_type_error(std::string(signature.function) +
                         "() got an unexpected keyword argument '" + keyword + "'");
        return false;
    }
    if (slots[index] != nullptr) {
        raise_type_error(std::string(signature.function) + "() got multiple values for argument '" +
                         signature.parameters[index] + "'");
        return false;
    }
    slots[index] = value;
    return true;
}

}  // namespace

std::string format_parameter_list(const std::vector<const char *> &names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                text += " and ";
            else
                text += i + 1 == names.size() ? ", and " : ", ";
        }
        text += "'";
        text += names[i];
        text += "'";
    }
    return text;
}

bool bind_arguments(const CallSignature &signature, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, PyObject **slots) {
    // Step 1: surplus positional values, before any keyword is looked at.
    if (nargs > signature.count) {
        raise_type_error(std::string(signature.function) + "() takes " +
                         std::to_string(signature.count) + " positional arguments but " +
                         std::to_string(nargs) + " were given");
        return false;
    }
    // Step 2: positional values.
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    // Step 3: keywords, in the caller's order.
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (!bind_keyword(signature, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots))
                return false;
        }
    }
    // Step 4: required parameters left empty.
    if (nargs < signature.required) {
        std::vector<const char *> missing;
        for (Py_ssize_t i = nargs; i < signature.required; ++i)
            if (slots[i] == nullptr) missing.push_back(signature.parameters[i]);
        if (!missing.empty()) {
            raise_type_error(std::string(signature.function) + "() missing " +
                             std::to_string(missing.size()) + " required positional " +
                             (missing.size() == 1 ? "argument" : "arguments") + ": " +
                             format_parameter_list(missing));
            return false;
        }
    }
    return true;
}

Failure wrap_argument_error(const char *parameter, Failure failure) {
    if (!failure.is_exact_type_error()) return failure;
    failure.normalize();
    std::string text;
    if (!text_of(failure.value(), text)) return Failure::take_pending_error();
    const std::string message = std::string("argument '") + parameter + "': " + text;
    PyRef value(new_str(message));
    if (!value) return Failure::take_pending_error();
    PyRef wrapped(PyObject_CallOneArg(PyExc_TypeError, value.get()));
    if (!wrapped) return Failure::take_pending_error();
    // Steals the cause; NULL leaves __cause__ None. Either way __suppress_context__ becomes true.
    PyException_SetCause(wrapped.get(), PyException_GetCause(failure.value()));
    return Failure(PyRef::borrow(PyExc_TypeError), std::move(wrapped), PyRef());
}

}  // namespace trellisk
