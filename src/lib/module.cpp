// Module entry: the module definition, the function table and the module body that publishes it.
#include <string>

#include "conversions/failure.h"
#include "frames.h"

namespace trellisk {

namespace {

char kEmptyDoc[] = "";

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "trellisk",  // m_name
    kEmptyDoc,   // m_doc: the empty string, not None
    0,           // m_size
    nullptr,     // m_methods: the body adds the functions
    nullptr,     // m_slots: single-phase initialisation
    nullptr,     // m_traverse
    nullptr,     // m_clear
    nullptr,     // m_free
};

// The function objects point at these records for their whole life.
PyMethodDef function_table[] = {
    {"detect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(__pyfunction_detect)),
     METH_FASTCALL | METH_KEYWORDS, "Native implementation of the detect function"},
    {"permutation_test_parallel",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)(void)>(__pyfunction_permutation_test_parallel)),
     METH_FASTCALL | METH_KEYWORDS, "Native implementation of the parallel permutation test"},
};

// Interned attribute names, made on first use and kept for the process.
PyObject *interned(PyObject *&cache, const char *name) {
    if (cache == nullptr) cache = PyUnicode_InternFromString(name);
    return cache;
}
PyObject *name_attribute() {
    static PyObject *cache = nullptr;
    return interned(cache, "__name__");
}
PyObject *all_attribute() {
    static PyObject *cache = nullptr;
    return interned(cache, "__all__");
}

// The module's __all__ list (new reference), created empty when missing.
PyRef all_list(PyObject *module) {
    PyObject *key = all_attribute();
    if (key == nullptr) return PyRef();
    PyRef list(PyObject_GetAttr(module, key));
    if (list) return list;
    Failure failure = Failure::take_pending_error();
    failure.normalize();
    if (!PyErr_GivenExceptionMatches(failure.type(), PyExc_AttributeError)) {
        failure.restore();
        return PyRef();
    }
    list = PyRef(PyList_New(0));
    if (!list || PyObject_SetAttr(module, key, list.get()) < 0) return PyRef();
    return list;
}

// Lists the function under its own name in __all__ and sets it on the module.
bool publish(PyObject *module, PyObject *function) {
    PyObject *name_key = name_attribute();
    if (name_key == nullptr) return false;
    PyRef name_object(PyObject_GetAttr(function, name_key));
    if (!name_object) return false;
    Py_ssize_t size = 0;
    const char *name = PyUnicode_AsUTF8AndSize(name_object.get(), &size);
    if (name == nullptr) return false;
    PyRef all = all_list(module);
    if (!all) return false;
    PyRef entry(PyUnicode_FromStringAndSize(name, size));
    if (!entry || PyList_Append(all.get(), entry.get()) < 0) return false;
    return PyObject_SetAttr(module, entry.get(), function) == 0;
}

bool module_body(PyObject *module) {
    for (PyMethodDef &definition : function_table) {
        const char *module_name = PyModule_GetName(module);
        if (module_name == nullptr) return false;
        PyRef module_name_object(PyUnicode_FromString(module_name));
        if (!module_name_object) return false;
        PyRef function(PyCMethod_New(&definition, module, module_name_object.get(), nullptr));
        if (!function || !publish(module, function.get())) return false;
    }
    return true;
}

}  // namespace

}  // namespace trellisk

PyMODINIT_FUNC PyInit_trellisk(void) {
    using namespace trellisk;
    PyRef module(PyModule_Create2(&module_definition, 1013));
    if (!module) {
        Failure::take_pending_error().restore();
        return nullptr;
    }
    if (!module_body(module.get())) {
        Failure failure = Failure::take_pending_error();
        module.reset();
        failure.restore();
        return nullptr;
    }
    return module.release();
}
