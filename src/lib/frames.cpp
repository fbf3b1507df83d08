// Call frames: bind, convert in declaration order, compute, and hand back a float or raise.
#include "frames.h"

#include <exception>
#include <new>

#include "binding.h"
#include "conversions/conversions.h"
#include "permutation/permutation.h"
#include "scoring/statistic.h"
#include "scoring/strided_key.h"

namespace trellisk {

namespace {

const char *const kDetectParameters[] = {"tokens", "n", "k", "xi", "gamma"};
const CallSignature kDetectSignature = {"detect", kDetectParameters, 5, 5};

const char *const kPermutationParameters[] = {"tokens",     "n",           "k",
                                              "vocab_size", "test_result", "n_runs"};
const CallSignature kPermutationSignature = {"permutation_test_parallel", kPermutationParameters, 6,
                                             6};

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

// Runs the body of a frame, turning native failures into Python exceptions:
// an input outside the computation's limits into ValueError, an allocation
// that cannot be satisfied into MemoryError.
template <class Body>
PyObject *guarded(Body body) {
    try {
        return body();
    } catch (const LimitError &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

}  // namespace

PyObject *__pyfunction_detect(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    PyObject *slots[5] = {};
    if (!bind_arguments(kDetectSignature, args, nargs, kwnames, slots)) return nullptr;
    return guarded([&]() -> PyObject * {
        TokenSequence tokens;
        uint64_t n, k;
        KeyArgument xi;
        float gamma;
        if (!convert(to_token_sequence, "tokens", slots[0], tokens) ||
            !convert(to_uint64, "n", slots[1], n) || !convert(to_uint64, "k", slots[2], k) ||
            !convert(to_key_matrix, "xi", slots[3], xi) ||
            !convert(to_float32, "gamma", slots[4], gamma))
            return nullptr;
        const float statistic = xi.in_place ? detection_statistic(tokens, n, k, xi.strided, gamma)
                                            : detection_statistic(tokens, n, k, xi.matrix, gamma);
        return PyFloat_FromDouble(static_cast<double>(statistic));
    });
}

PyObject *__pyfunction_permutation_test_parallel(PyObject *, PyObject *const *args,
                                                 Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *slots[6] = {};
    if (!bind_arguments(kPermutationSignature, args, nargs, kwnames, slots)) return nullptr;
    return guarded([&]() -> PyObject * {
        TokenSequence tokens;
        uint64_t n, k, vocab_size, n_runs;
        float test_result;
        if (!convert(to_token_sequence, "tokens", slots[0], tokens) ||
            !convert(to_uint64, "n", slots[1], n) || !convert(to_uint64, "k", slots[2], k) ||
            !convert(to_uint64, "vocab_size", slots[3], vocab_size) ||
            !convert(to_float32, "test_result", slots[4], test_result) ||
            !convert(to_uint64, "n_runs", slots[5], n_runs))
            return nullptr;
        const double p = permutation_test(tokens, n, k, vocab_size, test_result, n_runs);
        return PyFloat_FromDouble(p);
    });
}

}  // namespace trellisk
