// The worker pool: sleeping threads that, with the caller, sum a function over an index range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace trellisk {

// Not even a pool of one thread (the caller alone) could be set up: its own
// record did not fit in memory. Nothing is kept, so the next attempt starts
// afresh.
class PoolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stack of each worker thread. Trials keep their storage on the heap and
// need a few kilobytes of stack; a small, fixed stack lets many threads fit
// in a small address space.
constexpr size_t kWorkerStackBytes = size_t{256} << 10;

// Address space that must be free beyond a new worker's stack for it to
// start, so that a pool never takes the last of a limited address space.
constexpr size_t kAddressSpaceReserve = size_t{32} << 20;

// A fixed set of threads that run one operation: the sum of a function over
// the pieces of an index range. The thread that calls sum() works through
// pieces alongside the workers, then sleeps until the last piece is done.
// Idle workers sleep, each on its own condition, so that a sum wakes only
// the workers it has work for; nothing spins.
class WorkerPool {
public:
    // Starts up to `size` - 1 worker threads, each with a stack of
    // kWorkerStackBytes, and returns once every one of them runs. Fewer start
    // when the system refuses one (a limit on processes or threads: the pool
    // then keeps half of those it started) or when the address space would
    // keep less than kAddressSpaceReserve free; size() tells how many took
    // part, at least 1, the caller. Throws PoolError when not even the pool's
    // own record can be allocated.
    explicit WorkerPool(unsigned size);
    // Stops and joins the workers. The process-wide pool is never destroyed.
    ~WorkerPool();

    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Threads that take part in a sum: the started workers and the caller.
    unsigned size() const { return size_; }

    // Runs piece(begin, end) on contiguous pieces [begin, end) that together
    // cover [0, count) exactly once, and returns the sum of the results. At
    // most `max_threads` threads (the caller included, at least 1) run pieces
    // at once, and no more workers are woken than there can be pieces. A
    // thread works each of its pieces in increasing index order, in the
    // float mode of FloatModeGuard (float_mode.h), whatever its own. When a piece
    // throws, no further piece starts and the first exception is rethrown
    // here once every thread has left the range. Calls from several threads
    // are served one after another.
    template <class Piece>
    uint64_t sum(uint64_t count, Piece &&piece, unsigned max_threads = ~0u) {
        using Fn = std::remove_reference_t<Piece>;
        return run({[](void *f, uint64_t b, uint64_t e) { return (*static_cast<Fn *>(f))(b, e); },
                    const_cast<void *>(static_cast<const void *>(&piece))},
                   count, max_threads);
    }

private:
    struct PieceFn {
        uint64_t (*call)(void *, uint64_t, uint64_t);
        void *context;
    };
    struct Job;
    struct Worker;
    struct State;

    uint64_t run(PieceFn fn, uint64_t count, unsigned max_threads);
    static void work(State &state, Job &job);
    static void *worker_main(void *worker);

    unsigned size_;
    std::unique_ptr<State> state_;
};

// Size of a piece taken when `remaining` indices are left for `threads`
// threads: half of an even share, so that pieces shrink towards the end of the
// range and threads finish together even when items differ in cost.
uint64_t piece_size(uint64_t remaining, unsigned threads);

// The process-wide pool, created with process_thread_count() threads by the
// first call in this process. A forked child starts its own at its first call
// and abandons the inherited record untouched, since the parent's threads do
// not exist in the child and their locks may be held. Throws PoolError when
// the pool cannot be created; the next call tries again.
WorkerPool &process_pool();

}  // namespace trellisk
