// The worker pool, and the one the process shares.
#include "pool.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>

#include "float_mode.h"
#include "fork_state.h"
#include "glibc_versions.h"
#include "thread_count.h"

// Plain pthread mutexes and conditions, sigprocmask, and a failure kept as
// its kind and text: the C++ library's condition_variable::wait and
// exception_ptr, and glibc's pthread_sigmask, carry symbol versions
// (GLIBCXX_3.4.30, CXXABI_1.3.13, GLIBC_2.32) that older systems lack.

namespace trellisk {

namespace {

class Lock {
public:
    explicit Lock(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~Lock() { pthread_mutex_unlock(&mutex_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    pthread_mutex_t &mutex_;
};

// Whether the address space (and the limits on it) has room for `bytes` more:
// a mapping that is made and given back at once, never touched.
bool room_for(size_t bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, bytes);
    return true;
}

// The C++ runtime keeps each thread's exception state in thread_local
// storage that glibc allocates at its first use and, when that allocation
// fails, ends the process. Touching it while there is memory lets the thread
// throw std::bad_alloc safely later. (The result is kept because the
// function is declared pure: a discarded call is removed.)
void take_exception_state() {
    static volatile int sink;
    sink = std::uncaught_exceptions();
    (void)sink;
}

// The first failure of a sum's pieces, to be thrown again in the caller: an
// allocation that failed as std::bad_alloc, anything else as a runtime_error
// with the same text, which is all the callers tell apart.
class PieceFailure {
public:
    bool failed() const { return kind_ != Kind::none; }

    // Keeps the exception being handled, unless a failure is kept already.
    void keep_current() {
        if (failed()) return;
        try {
            throw;
        } catch (const std::bad_alloc &) {
            kind_ = Kind::out_of_memory;
        } catch (const std::exception &e) {
            kind_ = Kind::other;
            keep_text(e.what());
        } catch (...) {
            kind_ = Kind::other;
            keep_text("a piece of the worker pool's work failed");
        }
    }

    [[noreturn]] void rethrow() const {
        if (kind_ == Kind::out_of_memory) throw std::bad_alloc();
        throw std::runtime_error(text_);
    }

private:
    enum class Kind { none, out_of_memory, other };

    // Cut to the buffer, which needs no allocation while memory may be short.
    void keep_text(const char *text) {
        size_t i = 0;
        for (; text[i] != '\0' && i + 1 < sizeof text_; ++i) text_[i] = text[i];
        text_[i] = '\0';
    }

    Kind kind_ = Kind::none;
    char text_[512] = {};
};

[[noreturn]] void throw_pool_out_of_memory() {
    throw PoolError("cannot start the worker threads: out of memory");
}

}  // namespace

struct WorkerPool::Job {
    PieceFn fn;
    uint64_t end;
    unsigned threads;  // that may take part, the caller included
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> total{0};
    std::atomic<bool> failed{false};
    PieceFailure error;  // first failure, guarded by the state's mutex
};

struct WorkerPool::Worker {
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    pthread_t thread{};
    State *state = nullptr;
    unsigned index = 0;

    ~Worker() { pthread_cond_destroy(&wake); }
};

struct WorkerPool::State {
    pthread_mutex_t call_mutex = PTHREAD_MUTEX_INITIALIZER;  // one sum at a time

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // guards everything below
    pthread_cond_t caller = PTHREAD_COND_INITIALIZER;   // a worker is ready, or left the job last
    Job *job = nullptr;                                 // open for joining while non-null
    uint64_t job_id = 0;
    unsigned helpers = 0;  // workers 0 .. helpers - 1 may join the open job
    unsigned active = 0;   // workers inside the current job
    unsigned ready = 0;    // workers past their start
    unsigned kept = ~0u;   // workers from this index on end

    std::unique_ptr<Worker[]> workers;
    unsigned started = 0;  // workers[0 .. started - 1] are running

    ~State() {
        pthread_cond_destroy(&caller);
        pthread_mutex_destroy(&mutex);
        pthread_mutex_destroy(&call_mutex);
    }

    // Starts up to `wanted` workers; see the constructor.
    void start(unsigned wanted) {
        workers.reset(new (std::nothrow) Worker[wanted]);
        if (!workers) return;  // the caller alone
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) return;
        pthread_attr_setstacksize(&attributes,
                                  std::max<size_t>(kWorkerStackBytes, PTHREAD_STACK_MIN));
        // Workers leave every signal to the interpreter's threads: they start
        // with this thread's mask, set to block everything while they are made.
        sigset_t all, previous;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, &previous);
        // With room for every stack and a malloc arena (64 MiB) for each, as
        // without a limit on the address space, no worker needs probing.
        const bool ample =
            room_for(wanted * (kWorkerStackBytes + (size_t{64} << 20)) + kAddressSpaceReserve);
        bool refused = false;
        for (unsigned i = 0; i < wanted; ++i) {
            // Otherwise a worker starts only while the address space (and the
            // limits on it) has room for its stack and the reserve, probed once
            // the worker before it has taken what it takes at its start (its
            // exception state, perhaps a malloc arena).
            if (!ample && !room_for(kWorkerStackBytes + kAddressSpaceReserve)) break;
            workers[i].state = this;
            workers[i].index = i;
            if (pthread_create(&workers[i].thread, &attributes, worker_main, &workers[i]) != 0) {
                refused = true;
                break;
            }
            ++started;
            if (!ample) wait_until_ready(started);
        }
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        pthread_attr_destroy(&attributes);
        // A thread that is still starting may be inside the allocator, and an
        // allocator that does not lock itself across fork (AddressSanitizer's,
        // for one) would then leave the child of a fork right after the first
        // call a lock held by a thread that the child does not have. So
        // construction ends when every worker is past its start.
        wait_until_ready(started);
        // A refused thread (EAGAIN: a limit on processes or threads) means that
        // the pool has taken all that the limit allows. It keeps half of the
        // workers it started and leaves the rest to the process's other threads
        // and children.
        if (refused) keep_workers(started / 2);
    }

    void wait_until_ready(unsigned count) {
        Lock lock(mutex);
        while (ready < count) pthread_cond_wait(&caller, &mutex);
    }

    // Ends workers[count ..] and waits for them.
    void keep_workers(unsigned count) {
        {
            Lock lock(mutex);
            kept = count;
        }
        for (unsigned i = count; i < started; ++i) pthread_cond_signal(&workers[i].wake);
        for (unsigned i = count; i < started; ++i) pthread_join(workers[i].thread, nullptr);
        started = count;
    }
};

uint64_t piece_size(uint64_t remaining, unsigned threads) {
    const uint64_t size = remaining / (2 * static_cast<uint64_t>(threads));
    return size == 0 ? 1 : size;
}

WorkerPool::WorkerPool(unsigned size) : size_(1), state_(new (std::nothrow) State) {
    if (!state_) throw_pool_out_of_memory();
    if (size > 1) state_->start(size - 1);
    size_ = state_->started + 1;
}

WorkerPool::~WorkerPool() { state_->keep_workers(0); }

void WorkerPool::work(State &s, Job &job) {
    // Whatever mode the thread was started in or left in.
    const FloatModeGuard float_mode;
    for (;;) {
        uint64_t begin = job.next.load(std::memory_order_relaxed), end;
        do {
            if (begin >= job.end || job.failed.load(std::memory_order_relaxed)) return;
            end = begin + piece_size(job.end - begin, job.threads);
        } while (!job.next.compare_exchange_weak(begin, end, std::memory_order_relaxed));
        try {
            job.total.fetch_add(job.fn.call(job.fn.context, begin, end), std::memory_order_relaxed);
        } catch (...) {
            Lock lock(s.mutex);
            job.error.keep_current();
            job.failed.store(true, std::memory_order_relaxed);
        }
    }
}

void *WorkerPool::worker_main(void *argument) {
    Worker &self = *static_cast<Worker *>(argument);
    State &s = *self.state;
    // Now, while the pool has made sure there is room.
    take_exception_state();
    uint64_t seen = 0;
    Lock lock(s.mutex);
    ++s.ready;
    pthread_cond_signal(&s.caller);
    for (;;) {
        while (self.index < s.kept &&
               !(s.job != nullptr && s.job_id != seen && self.index < s.helpers))
            pthread_cond_wait(&self.wake, &s.mutex);
        if (self.index >= s.kept) return nullptr;
        seen = s.job_id;
        Job *job = s.job;
        ++s.active;
        pthread_mutex_unlock(&s.mutex);
        work(s, *job);
        pthread_mutex_lock(&s.mutex);
        if (--s.active == 0) pthread_cond_signal(&s.caller);
    }
}

uint64_t WorkerPool::run(PieceFn fn, uint64_t count, unsigned max_threads) {
    if (count == 0) return 0;
    // Before the pieces take any memory.
    take_exception_state();
    State &s = *state_;
    Lock call_lock(s.call_mutex);
    Job job;
    job.fn = fn;
    job.end = count;
    // A range of `count` indices has at most `count` pieces.
    job.threads =
        static_cast<unsigned>(std::min<uint64_t>({size_, std::max(max_threads, 1u), count}));
    const unsigned helpers = job.threads - 1;
    if (helpers > 0) {
        {
            Lock lock(s.mutex);
            s.job = &job;
            ++s.job_id;
            s.helpers = helpers;
        }
        for (unsigned i = 0; i < helpers; ++i) pthread_cond_signal(&s.workers[i].wake);
    }
    work(s, job);
    if (helpers > 0) {
        // The range is used up (or abandoned): close the job to late wakers,
        // then wait for the workers still inside it.
        Lock lock(s.mutex);
        s.job = nullptr;
        while (s.active != 0) pthread_cond_wait(&s.caller, &s.mutex);
    }
    if (job.error.failed()) job.error.rethrow();
    return job.total.load(std::memory_order_relaxed);
}

namespace {

// Creation happens under this lock. pthread_atfork holds it across fork(), so
// a child never inherits it locked by a thread that does not exist there.
std::mutex creation_mutex;
WorkerPool *shared_pool = nullptr;
uint64_t shared_pool_generation = 0;

void lock_creation() { creation_mutex.lock(); }
void unlock_creation() { creation_mutex.unlock(); }
const bool creation_lock_registered =
    pthread_atfork(lock_creation, unlock_creation, unlock_creation) == 0;

}  // namespace

WorkerPool &process_pool() {
    (void)creation_lock_registered;
    std::lock_guard<std::mutex> lock(creation_mutex);
    const uint64_t generation = fork_generation();
    if (shared_pool == nullptr || shared_pool_generation != generation) {
        // An inherited pool is left as it is, never destroyed: its workers are
        // gone and its mutexes may be locked. A failure keeps nothing, so the
        // next call tries again.
        WorkerPool *pool;
        try {
            pool = new WorkerPool(process_thread_count());
        } catch (const std::bad_alloc &) {
            throw_pool_out_of_memory();
        }
        shared_pool = pool;
        shared_pool_generation = generation;
    }
    return *shared_pool;
}

}  // namespace trellisk
