// Held exceptions: taking the pending one, the lazy sequence TypeError, and the text of an object.
#include "failure.h"

namespace trellisk {

Failure Failure::take_pending_error() {
    Failure f;
    // The fetched value may still be a bare string or NULL rather than an exception instance;
    // normalize() builds the instance when one is needed.
    PyErr_Fetch(f.type_.out(), f.value_.out(), f.traceback_.out());
    if (!f.type_) {
        f.type_ = PyRef::borrow(PyExc_SystemError);
        f.value_ = PyRef(PyUnicode_FromString("attempted to fetch exception but none was set"));
        f.traceback_.reset();
    }
    return f;
}

Failure Failure::sequence_type_error(PyObject *object) {
    Failure f;
    // Holding the type by a reference of its own lets the object itself die before the message is
    // composed.
    f.offending_type_ = PyRef::borrow(reinterpret_cast<PyObject *>(Py_TYPE(object)));
    return f;
}

std::string conversion_message(PyObject *type, const char *target) {
    std::string name = "<failed to extract type name>";
    PyRef qualname(PyObject_GetAttrString(type, "__qualname__"));
    if (qualname && PyUnicode_Check(qualname.get())) {
        Py_ssize_t size = 0;
        if (const char *utf8 = PyUnicode_AsUTF8AndSize(qualname.get(), &size))
            name.assign(utf8, static_cast<size_t>(size));
    }
    // A failed lookup or encoding leaves its exception set while the placeholder name stands, so
    // it is dropped here; with none pending this does nothing.
    PyErr_Clear();
    return "'" + name + "' object cannot be converted to '" + target + "'";
}

void Failure::normalize() {
    if (offending_type_) {
        const std::string message = conversion_message(offending_type_.get(), "Sequence");
        // Cleared once used, so that a second normalize() does not compose the message again.
        offending_type_.reset();
        PyRef text(new_str(message));
        if (!text) {
            *this = take_pending_error();
        } else {
            type_ = PyRef::borrow(PyExc_TypeError);
            value_ = std::move(text);
            traceback_.reset();
        }
    }
    if (!type_) return;
    // PyErr_NormalizeException may swap any of the three pointers for another object, dropping the
    // old reference itself, so ownership is given up before the call and taken back after it.
    PyObject *type = type_.release(), *value = value_.release(), *traceback = traceback_.release();
    PyErr_NormalizeException(&type, &value, &traceback);
    type_ = PyRef(type);
    value_ = PyRef(value);
    traceback_ = PyRef(traceback);
}

bool Failure::is_exact_type_error() {
    // Answered without composing the message.
    if (offending_type_) return true;
    normalize();
    // Compared after normalizing, since building the instance can itself fail and put another
    // exception type in place.
    return type_.get() == PyExc_TypeError;
}

void Failure::restore() {
    if (offending_type_) normalize();
    // PyErr_Restore steals all three references, hence release().
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

bool text_of(PyObject *object, std::string &text) {
    PyRef str(PyObject_Str(object));
    if (!str) return false;
    Py_ssize_t size = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(str.get(), &size)) {
        text.assign(utf8, static_cast<size_t>(size));
        return true;
    }
    // Lone surrogates have no UTF-8 form: encode them as they stand and decode
    // again, each ill-formed byte becoming U+FFFD.
    PyErr_Clear();
    // A lone U+D800 becomes the bytes ED A0 80, which the decoder below rejects one by one, giving
    // three U+FFFD.
    PyRef bytes(PyUnicode_AsEncodedString(str.get(), "utf-8", "surrogatepass"));
    if (!bytes) return false;
    PyRef replaced(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()),
                                        PyBytes_GET_SIZE(bytes.get()), "replace"));
    if (!replaced) return false;
    const char *utf8 = PyUnicode_AsUTF8AndSize(replaced.get(), &size);
    if (!utf8) return false;
    // The UTF-8 bytes belong to `replaced`, so they are copied before it goes out of scope.
    text.assign(utf8, static_cast<size_t>(size));
    return true;
}

}  // namespace trellisk
