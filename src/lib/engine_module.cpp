// The engine module trellisk_corpus._engine: the corpus engine as a Python type, its buffers held
// in place.
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "binding.h"
#include "conversions/buffers.h"
#include "conversions/conversions.h"
#include "conversions/failure.h"
#include "corpus/engine.h"
#include "corpus/inspect.h"
#include "platform/entropy.h"
#include "platform/float_mode.h"
#include "platform/fork_state.h"
#include "platform/pool.h"
#include "platform/thread_count.h"

namespace trellisk {

namespace {

// A failure of the plain C++ parts, carried past the point where the
// interpreter lock is taken back: an exception must not cross the macros that
// release and retake it.
struct Caught {
    enum class Kind { none, limit, memory, other } kind = Kind::none;
    std::string text;

    template <class Body>
    void run(Body body) {
        try {
            body();
        } catch (const EngineError &e) {
            kind = Kind::limit;
            text = e.what();
        } catch (const std::bad_alloc &) {
            kind = Kind::memory;
        } catch (const std::exception &e) {
            kind = Kind::other;
            text = e.what();
        }
    }

    // Raises it: ValueError, MemoryError or RuntimeError. False when there
    // was none.
    bool raise() const {
        switch (kind) {
            case Kind::none:
                return false;
            case Kind::limit:
                PyErr_SetString(PyExc_ValueError, text.c_str());
                return true;
            case Kind::memory:
                PyErr_NoMemory();
                return true;
            default:
                PyErr_SetString(PyExc_RuntimeError, text.c_str());
                return true;
        }
    }
};

// Releases the interpreter lock for its scope and takes it back at its end.
class ReleasedLock {
public:
    ReleasedLock() : thread_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(thread_); }
    ReleasedLock(const ReleasedLock &) = delete;
    ReleasedLock &operator=(const ReleasedLock &) = delete;

private:
    PyThreadState *thread_;
};

// The buffers of one add(), held until its last row has been taken.
struct HeldBatch {
    uint64_t end = 0;  // rows added up to and including this batch
    BufferView tokens, offsets;
};

// What an Engine object owns; made and freed with the interpreter lock held.
struct EngineState {
    BufferView key;  // read in place for the engine's whole life
    std::unique_ptr<CorpusEngine> engine;
    std::deque<std::unique_ptr<HeldBatch>> batches;
    uint64_t added = 0, taken = 0;
    uint64_t seed = 0;
    uint64_t generation = 0;  // the fork stamp of the process that made it
    bool busy = false;        // a step runs without the interpreter lock
};

struct EngineObject {
    PyObject_HEAD EngineState *state;  // owned
};

// None, or an unsigned 64-bit integer.
bool optional_uint64(const char *parameter, PyObject *object, std::optional<uint64_t> &out) {
    if (object == nullptr || object == Py_None) return true;
    uint64_t value;
    if (!convert(to_uint64, parameter, object, value)) return false;
    out = value;
    return true;
}

// TypeError "argument 'key': a 2-D float16, float32 or float64 array in
// native byte order, not list".
void raise_not_a_buffer(const char *parameter, const char *wanted, PyObject *object) {
    PyErr_Format(PyExc_TypeError, "argument '%s': %s, not %s", parameter, wanted,
                 Py_TYPE(object)->tp_name);
}

// Holds the object's buffer in `view`; false with TypeError raised when it
// exports none (or its exporter fails: its MemoryError passes).
bool hold_buffer(const char *parameter, const char *wanted, PyObject *object, BufferView &view) {
    Failure failure;
    const BufferRead read = view.acquire(object, failure);
    if (read == BufferRead::failed) {
        failure.restore();
        return false;
    }
    if (read == BufferRead::fall_back) {
        raise_not_a_buffer(parameter, wanted, object);
        return false;
    }
    return true;
}

constexpr const char *kKeyWanted = "a 2-D float16, float32 or float64 array in native byte order";
constexpr const char *kColumnWanted = "a 1-D integer array in native byte order";

bool hold_column(const char *parameter, PyObject *object, BufferView &view, IntColumn &column) {
    if (!hold_buffer(parameter, kColumnWanted, object, view)) return false;
    const std::optional<IntColumn> read = integer_column(view.get());
    if (!read) {
        view.release();
        raise_not_a_buffer(parameter, kColumnWanted, object);
        return false;
    }
    column = *read;
    return true;
}

// An engine serves one thread at a time, in the process that made it: a
// forked child has none of its pool's threads, and may have inherited its
// locks held.
bool refuse_when_busy(const EngineState &state) {
    if (state.generation != fork_generation()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "the engine was made before this process was forked: make a new one here");
        return true;
    }
    if (!state.busy) return false;
    PyErr_SetString(PyExc_RuntimeError, "the engine is working in another thread");
    return true;
}

PyObject *engine_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"key",        "n",    "window",  "gamma",  "n_runs",
                                     "stop_after", "seed", "threads", "locate", nullptr};
    PyObject *key = nullptr, *n = nullptr, *window = nullptr, *gamma = nullptr, *n_runs = nullptr,
             *stop_after = nullptr, *seed = nullptr, *threads = nullptr;
    int locate = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOp:Engine",
                                     const_cast<char **>(keywords), &key, &n, &window, &gamma,
                                     &n_runs, &stop_after, &seed, &threads, &locate))
        return nullptr;
    // Narrowing gamma rounds: in the standard mode, whatever the caller's.
    const FloatModeGuard float_mode;
    std::unique_ptr<EngineState> state(new (std::nothrow) EngineState);
    if (!state) return PyErr_NoMemory();
    EngineSettings settings;
    std::optional<uint64_t> given_seed, given_threads;
    if (!convert(to_uint64, "n", n, settings.n) ||
        !optional_uint64("window", window, settings.window) ||
        (gamma != nullptr && !convert(to_float32, "gamma", gamma, settings.gamma)) ||
        (n_runs != nullptr && !convert(to_uint64, "n_runs", n_runs, settings.n_runs)) ||
        !optional_uint64("stop_after", stop_after, settings.stop_after) ||
        !optional_uint64("seed", seed, given_seed) ||
        !optional_uint64("threads", threads, given_threads))
        return nullptr;
    if (given_threads && (*given_threads == 0 || *given_threads > kMaxThreadOverride)) {
        PyErr_SetString(PyExc_ValueError, "threads must be an integer from 1 to 1024");
        return nullptr;
    }
    settings.threads = static_cast<unsigned>(given_threads.value_or(0));
    settings.locate = locate != 0;
    if (!hold_buffer("key", kKeyWanted, key, state->key)) return nullptr;
    const std::optional<StridedKey> view = key_in_place(state->key.get());
    if (!view) {
        raise_not_a_buffer("key", kKeyWanted, key);
        return nullptr;
    }
    Caught caught;
    caught.run([&] {
        if (given_seed) {
            settings.seed = *given_seed;
        } else {
            fill_from_entropy(&settings.seed, sizeof settings.seed);
        }
        state->seed = settings.seed;
        state->generation = fork_generation();
        state->engine.reset(new CorpusEngine(process_pool(), *view, settings));
    });
    if (caught.raise()) return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<EngineObject *>(self)->state = state.release();
    return self;
}

void engine_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    delete reinterpret_cast<EngineObject *>(self)->state;  // lets go of the buffers
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

EngineState &state_of(PyObject *self) { return *reinterpret_cast<EngineObject *>(self)->state; }

PyObject *engine_add(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"tokens", "offsets", "first_index", nullptr};
    PyObject *tokens = nullptr, *offsets = nullptr, *first_index = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:add", const_cast<char **>(keywords),
                                     &tokens, &offsets, &first_index))
        return nullptr;
    EngineState &state = state_of(self);
    if (refuse_when_busy(state)) return nullptr;
    uint64_t first;
    if (!convert(to_uint64, "first_index", first_index, first)) return nullptr;
    std::unique_ptr<HeldBatch> batch(new (std::nothrow) HeldBatch);
    if (!batch) return PyErr_NoMemory();
    IntColumn token_column, offset_column;
    if (!hold_column("tokens", tokens, batch->tokens, token_column) ||
        !hold_column("offsets", offsets, batch->offsets, offset_column))
        return nullptr;
    const uint64_t rows = offset_column.size > 0 ? offset_column.size - 1 : 0;
    Caught caught;
    caught.run([&] {
        state.engine->add(token_column, offset_column, first);
        batch->end = state.added + rows;
        state.batches.push_back(std::move(batch));
    });
    if (caught.raise()) return nullptr;
    state.added += rows;
    Py_RETURN_NONE;
}

// A finished row as the tuple (index, statistic, p_value, trials, problem,
// start, shift); problem is None, or ("empty",), ("outside", position, value),
// ("window", length, k) or ("too_large",), and then the numbers are None.
// start and shift are the statistic's cell, None without locate or a cell.
PyObject *row_tuple(const RowResult &row) {
    PyRef index(PyLong_FromUnsignedLongLong(row.index));
    if (!index) return nullptr;
    if (row.status == RowStatus::scored) {
        PyRef statistic(PyFloat_FromDouble(static_cast<double>(row.statistic)));
        PyRef p(PyFloat_FromDouble(row.p_value));
        PyRef trials(PyLong_FromUnsignedLongLong(row.trials));
        if (!statistic || !p || !trials) return nullptr;
        if (!row.located)
            return PyTuple_Pack(7, index.get(), statistic.get(), p.get(), trials.get(), Py_None,
                                Py_None, Py_None);
        PyRef start(PyLong_FromUnsignedLongLong(row.start));
        PyRef shift(PyLong_FromUnsignedLongLong(row.shift));
        if (!start || !shift) return nullptr;
        return PyTuple_Pack(7, index.get(), statistic.get(), p.get(), trials.get(), Py_None,
                            start.get(), shift.get());
    }
    PyRef problem;
    switch (row.status) {
        case RowStatus::empty:
            problem = PyRef(Py_BuildValue("(s)", "empty"));
            break;
        case RowStatus::outside:
            problem = PyRef(row.value_signed
                                ? Py_BuildValue("(sKL)", "outside",
                                                static_cast<unsigned long long>(row.position),
                                                static_cast<long long>(row.value))
                                : Py_BuildValue("(sKK)", "outside",
                                                static_cast<unsigned long long>(row.position),
                                                static_cast<unsigned long long>(row.value)));
            break;
        case RowStatus::too_short:
            problem =
                PyRef(Py_BuildValue("(sKK)", "window", static_cast<unsigned long long>(row.length),
                                    static_cast<unsigned long long>(row.k)));
            break;
        default:
            problem = PyRef(Py_BuildValue("(s)", "too_large"));
            break;
    }
    if (!problem) return nullptr;
    return PyTuple_Pack(7, index.get(), Py_None, Py_None, Py_None, problem.get(), Py_None, Py_None);
}

PyObject *engine_step(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"seconds", nullptr};
    double seconds;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d:step", const_cast<char **>(keywords),
                                     &seconds))
        return nullptr;
    if (!(seconds >= 0.0 && seconds <= 3600.0)) {
        PyErr_SetString(PyExc_ValueError, "seconds must lie between 0 and 3600");
        return nullptr;
    }
    EngineState &state = state_of(self);
    if (refuse_when_busy(state)) return nullptr;
    // The engine reads only native data (its buffers stay held): other
    // Python threads run meanwhile, and this one comes back within about
    // `seconds`.
    state.busy = true;
    Caught caught;
    {
        const ReleasedLock released;
        // The pool's pieces hold a guard of their own; this one keeps the
        // step's own arithmetic (its deadline) from trapping in the caller's
        // mode, and gives the caller its environment back.
        const FloatModeGuard float_mode;
        caught.run([&] { state.engine->step(seconds); });
    }
    state.busy = false;
    if (caught.raise()) return nullptr;
    // A signal (Ctrl-C) raises here, and the finished rows wait in the
    // engine for the next step.
    if (PyErr_CheckSignals() < 0) return nullptr;
    std::vector<RowResult> rows;
    caught.run([&] { state.engine->take(rows); });
    if (caught.raise()) return nullptr;
    state.taken += rows.size();
    while (!state.batches.empty() && state.batches.front()->end <= state.taken)
        state.batches.pop_front();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        PyObject *item = row_tuple(rows[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
    }
    return list.release();
}

// An unsigned integer, or None when there is none; new reference.
PyObject *optional_index(bool present, uint64_t value) {
    if (present) return PyLong_FromUnsignedLongLong(value);
    Py_INCREF(Py_None);
    return Py_None;
}

// An alignment step as (kind, position, row, cost, total): kind "pair",
// "token" (a token left unpaired, row None) or "row" (a key row left
// unpaired, position None).
PyObject *step_tuple(const AlignmentStep &step) {
    const bool has_position = step.kind != AlignmentStep::Kind::row_gap;
    const bool has_row = step.kind != AlignmentStep::Kind::token_gap;
    PyRef position(optional_index(has_position, step.position));
    PyRef row(optional_index(has_row, step.row));
    PyRef cost(PyFloat_FromDouble(static_cast<double>(step.cost)));
    PyRef total(PyFloat_FromDouble(static_cast<double>(step.total)));
    if (!position || !row || !cost || !total) return nullptr;
    const char *kind = step.kind == AlignmentStep::Kind::pair        ? "pair"
                       : step.kind == AlignmentStep::Kind::token_gap ? "token"
                                                                     : "row";
    return Py_BuildValue("(sOOOO)", kind, position.get(), row.get(), cost.get(), total.get());
}

// A list of Python floats; new reference.
PyObject *float_list(const std::vector<float> &values) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject *item = PyFloat_FromDouble(static_cast<double>(values[i]));
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
    }
    return list.release();
}

PyObject *engine_inspect(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"tokens", "index", "trials", "windows", nullptr};
    PyObject *tokens = nullptr, *index = nullptr, *trials = nullptr;
    int windows = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$Op:inspect", const_cast<char **>(keywords),
                                     &tokens, &index, &trials, &windows))
        return nullptr;
    EngineState &state = state_of(self);
    if (refuse_when_busy(state)) return nullptr;
    uint64_t row = 0, count = 0;
    if (!convert(to_uint64, "index", index, row) ||
        (trials != nullptr && !convert(to_uint64, "trials", trials, count)))
        return nullptr;
    BufferView view;
    IntColumn column;
    if (!hold_column("tokens", tokens, view, column)) return nullptr;
    Caught caught;
    Inspection seen;
    TokenSequence ids;
    caught.run([&] {
        ids.resize(column.size);
        for (size_t i = 0; i < column.size; ++i) ids[i] = static_cast<int64_t>(column.bits(i));
    });
    if (caught.raise()) return nullptr;
    // Null trials may take a while: without the interpreter lock, as a step.
    state.busy = true;
    {
        const ReleasedLock released;
        const FloatModeGuard float_mode;
        caught.run([&] {
            seen = inspect_sequence(process_pool(), state.engine->key(), state.engine->settings(),
                                    ids, row, count, windows != 0);
        });
    }
    state.busy = false;
    if (caught.raise()) return nullptr;
    const LocatedStatistic &located = seen.located;
    PyRef statistic(PyFloat_FromDouble(static_cast<double>(located.statistic)));
    PyRef start(optional_index(located.cell.has_value(), located.cell ? located.cell->start : 0));
    PyRef shift(optional_index(located.cell.has_value(), located.cell ? located.cell->shift : 0));
    PyRef steps(PyList_New(static_cast<Py_ssize_t>(seen.steps.size())));
    if (!statistic || !start || !shift || !steps) return nullptr;
    for (size_t i = 0; i < seen.steps.size(); ++i) {
        PyObject *item = step_tuple(seen.steps[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(steps.get(), static_cast<Py_ssize_t>(i), item);  // steals item
    }
    PyRef window_list(windows ? float_list(seen.window_statistics)
                              : PyRef::borrow(Py_None).release());
    PyRef null_list(float_list(seen.null_statistics));
    if (!window_list || !null_list) return nullptr;
    return PyTuple_Pack(6, statistic.get(), start.get(), shift.get(), steps.get(),
                        window_list.get(), null_list.get());
}

PyObject *engine_pending(PyObject *self, void *) {
    const EngineState &state = state_of(self);
    return PyLong_FromUnsignedLongLong(state.added - state.taken);
}

PyObject *engine_threads(PyObject *self, void *) {
    return PyLong_FromUnsignedLong(state_of(self).engine->threads());
}

PyObject *engine_trials_run(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong(state_of(self).engine->trials_run());
}

PyObject *engine_seed(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong(state_of(self).seed);
}

PyMethodDef engine_methods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(engine_add)),
     METH_VARARGS | METH_KEYWORDS,
     "Queues rows: a 1-D integer array of every row's tokens and one of row + 1 offsets into it, "
     "the first row being input row first_index; both are read in place until their rows are "
     "taken"},
    {"step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(engine_step)),
     METH_VARARGS | METH_KEYWORDS,
     "Works for about `seconds` without the interpreter lock and returns the rows finished so "
     "far, in the order added, as tuples (index, statistic, p_value, trials, problem, start, "
     "shift)"},
    {"inspect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(engine_inspect)),
     METH_VARARGS | METH_KEYWORDS,
     "inspect(tokens, index, *, trials=0, windows=False): one sequence (input row `index`) under "
     "the engine's settings, without queueing it: (statistic, start, shift, steps, "
     "window_statistics, null_statistics). steps trace the best window's alignment as tuples "
     "(kind, position, row, cost, total), kind 'pair', 'token' or 'row', whose totals add up to "
     "the statistic; window_statistics (with windows) is every window's statistic, "
     "null_statistics those of the row's first `trials` trials at the engine's gap cost"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef engine_getset[] = {
    {"pending", engine_pending, nullptr, "Rows added and not yet returned by step", nullptr},
    {"threads", engine_threads, nullptr, "Threads of the engine module's pool that a step uses",
     nullptr},
    {"seed", engine_seed, nullptr, "The seed of every trial's stream", nullptr},
    {"trials_run", engine_trials_run, nullptr,
     "Trials run so far, those run beyond a sequential test's stop among them", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {Py_tp_getset, engine_getset},
    {Py_tp_doc,
     const_cast<char *>("Engine(key, n, *, window=None, gamma=0.0, n_runs=0, stop_after=None, "
                        "seed=None, threads=None, locate=False): scores rows of tokens against a "
                        "key on the engine module's worker pool; with locate, each row's "
                        "statistic comes with its cell (start, shift)")},
    {0, nullptr},
};

PyType_Spec engine_spec = {
    "trellisk_corpus._engine.Engine", sizeof(EngineObject), 0, Py_TPFLAGS_DEFAULT, engine_slots,
};

char kModuleDoc[] =
    "The corpus engine: statistics and permutation tests of many sequences on one worker pool";

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "trellisk_corpus._engine",  // m_name
    kModuleDoc,                 // m_doc
    0,                          // m_size
    nullptr,                    // m_methods
    nullptr,                    // m_slots: single-phase initialisation
    nullptr,                    // m_traverse
    nullptr,                    // m_clear
    nullptr,                    // m_free
};

}  // namespace

}  // namespace trellisk

PyMODINIT_FUNC PyInit__engine(void) {
    using namespace trellisk;
    PyRef module(PyModule_Create2(&module_definition, 1013));
    if (!module) return nullptr;
    PyRef type(PyType_FromSpec(&engine_spec));
    if (!type) return nullptr;
    // PyModule_AddObject steals the reference only when it succeeds.
    if (PyModule_AddObject(module.get(), "Engine", type.get()) < 0) return nullptr;
    type.release();
    return module.release();
}
