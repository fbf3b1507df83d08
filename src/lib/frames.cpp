// Call frames: bind, convert in declaration order, compute, and hand back a float or raise.
#include "frames.h"

#include <exception>
#include <iterator>
#include <new>
#include <string>

#include "binding.h"
#include "conversions/conversions.h"
#include "permutation/permutation.h"
#include "platform/float_mode.h"
#include "scoring/statistic.h"

namespace trellisk {

namespace {

const char *const kDetectParameters[] = {"tokens", "n", "k", "xi", "gamma"};
constexpr Py_ssize_t kDetectCount = std::size(kDetectParameters);
const CallSignature kDetectSignature = {"detect", kDetectParameters, kDetectCount, kDetectCount};

const char *const kPermutationParameters[] = {"tokens",     "n",           "k",
                                              "vocab_size", "test_result", "n_runs"};
constexpr Py_ssize_t kPermutationCount = std::size(kPermutationParameters);
const CallSignature kPermutationSignature = {"permutation_test_parallel", kPermutationParameters,
                                             kPermutationCount, kPermutationCount};

// The ValueError text of an input outside the statistic's limits.
std::string limit_message(const LimitError &e) {
    const std::string value = std::to_string(e.value()), bound = std::to_string(e.bound());
    if (e.limit() == LimitError::Limit::window_length)
        return "k = " + value + " exceeds len(tokens) + 1 = " + bound;
    return "xi has " + value + (e.value() == 1 ? " row" : " rows") + ", fewer than n = " + bound;
}

// Runs the body of a frame, turning the exceptions of the plain C++ parts into
// Python exceptions (failure.h): an input outside the computation's limits
// into ValueError, an allocation that cannot be satisfied into MemoryError,
// anything else (an entropy source or a thread that fails) into RuntimeError.
// The body runs in the mode results are defined in, conversions included
// (narrowing a float rounds), and the caller gets its own mode back.
template <class Body>
PyObject *guarded(Body body) {
    const FloatModeGuard float_mode;
    try {
        return body();
    } catch (const LimitError &e) {
        PyErr_SetString(PyExc_ValueError, limit_message(e).c_str());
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
    PyObject *slots[kDetectCount] = {};
    if (!bind_arguments(kDetectSignature, args, nargs, kwnames, slots)) return nullptr;
    return guarded([&]() -> PyObject * {
        TokenSequence tokens;
        uint64_t n, k;
        float gamma;
        if (!convert(to_token_sequence, "tokens", slots[0], tokens) ||
            !convert(to_uint64, "n", slots[1], n) || !convert(to_uint64, "k", slots[2], k))
            return nullptr;
        // The key's costs are taken while xi is read, so that nothing gamma's
        // conversion runs can change or free a key read in place.
        KeyCosts costs(tokens, n, k);
        if (!convert(to_key_costs, "xi", slots[3], costs) ||
            !convert(to_float32, "gamma", slots[4], gamma))
            return nullptr;
        const float statistic = costs.statistic(gamma);
        return PyFloat_FromDouble(static_cast<double>(statistic));
    });
}

PyObject *__pyfunction_permutation_test_parallel(PyObject *, PyObject *const *args,
                                                 Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *slots[kPermutationCount] = {};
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
