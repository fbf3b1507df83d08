// The call frames of the module's two functions (fast-call with keywords).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace trellisk {

// Each returns a new reference to a float, or NULL with an exception set.
PyObject *__pyfunction_detect(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames);
PyObject *__pyfunction_permutation_test_parallel(PyObject *self, PyObject *const *args,
                                                 Py_ssize_t nargs, PyObject *kwnames);

}  // namespace trellisk
