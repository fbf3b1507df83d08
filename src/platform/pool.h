// The worker pool: sleeping threads that, with the caller, sum a function over an index range.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace trellisk {

// A fixed set of threads that run one operation: the sum of a function over
// the pieces of an index range. A pool of size t starts t - 1 worker threads
// at construction; the thread that calls sum() is the t-th and works through
// pieces alongside them, then sleeps on a condition variable until the last
// piece is done. Idle workers sleep; nothing spins.
class WorkerPool {
public:
    // Returns once every worker runs. Throws std::system_error when a thread
    // cannot be started (after stopping the ones that were).
    explicit WorkerPool(unsigned size);
    // Stops and joins the workers. The process-wide pool is never destroyed.
    ~WorkerPool();

    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    unsigned size() const { return size_; }

    // Runs piece(begin, end) on contiguous pieces [begin, end) that together
    // cover [0, count) exactly once, and returns the sum of the results. A
    // thread works each of its pieces in increasing index order. When a piece
    // throws, no further piece starts and the first exception is rethrown
    // here once every thread has left the range. Calls from several threads
    // are served one after another.
    template <class Piece>
    uint64_t sum(uint64_t count, Piece &&piece) {
        using Fn = std::remove_reference_t<Piece>;
        return run({[](void *f, uint64_t b, uint64_t e) { return (*static_cast<Fn *>(f))(b, e); },
                    const_cast<void *>(static_cast<const void *>(&piece))},
                   count);
    }

private:
    struct PieceFn {
        uint64_t (*call)(void *, uint64_t, uint64_t);
        void *context;
    };
    struct Job;

    uint64_t run(PieceFn fn, uint64_t count);
    void work(Job &job);
    void worker_main();
    void stop();

    const unsigned size_;
    std::mutex call_mutex_;  // one sum at a time

    std::mutex mutex_;  // guards everything below
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    Job *job_ = nullptr;  // open for joining while non-null
    uint64_t job_id_ = 0;
    unsigned active_ = 0;   // workers inside the current job
    unsigned started_ = 0;  // workers that have begun worker_main
    bool stopping_ = false;

    std::vector<std::thread> workers_;
};

// Size of a piece taken when `remaining` indices are left for `threads`
// threads: half of an even share, so that pieces shrink towards the end of the
// range and threads finish together even when items differ in cost.
uint64_t piece_size(uint64_t remaining, unsigned threads);

// The process-wide pool, created with process_thread_count() threads by the
// first call in this process. A forked child starts its own at its first call
// and abandons the inherited record untouched, since the parent's threads do
// not exist in the child and their locks may be held.
WorkerPool &process_pool();

}  // namespace trellisk
