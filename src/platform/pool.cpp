// The worker pool, and the one the process shares.
#include "pool.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "fork_state.h"
#include "thread_count.h"

namespace trellisk {

struct WorkerPool::Job {
    PieceFn fn;
    uint64_t end;
    unsigned threads;
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> total{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // first failure, guarded by the pool's mutex
};

uint64_t piece_size(uint64_t remaining, unsigned threads) {
    const uint64_t size = remaining / (2 * static_cast<uint64_t>(threads));
    return size == 0 ? 1 : size;
}

WorkerPool::WorkerPool(unsigned size) : size_(size == 0 ? 1 : size) {
    // Workers leave every signal to the interpreter's threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        workers_.reserve(size_ - 1);
        for (unsigned i = 1; i < size_; ++i) workers_.emplace_back([this] { worker_main(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        stop();
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // A thread that is still starting may be inside the allocator, and an
    // allocator that does not lock itself across fork (AddressSanitizer's, for
    // one) would then leave the child of a fork right after the first call a
    // lock held by a thread that the child does not have. So construction
    // ends when every worker is past its start.
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [&] { return started_ == workers_.size(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    for (auto &t : workers_) t.join();
    workers_.clear();
}

void WorkerPool::work(Job &job) {
    for (;;) {
        uint64_t begin = job.next.load(std::memory_order_relaxed), end;
        do {
            if (begin >= job.end || job.failed.load(std::memory_order_relaxed)) return;
            end = begin + piece_size(job.end - begin, job.threads);
        } while (!job.next.compare_exchange_weak(begin, end, std::memory_order_relaxed));
        try {
            job.total.fetch_add(job.fn.call(job.fn.context, begin, end), std::memory_order_relaxed);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!job.error) job.error = std::current_exception();
            job.failed.store(true, std::memory_order_relaxed);
        }
    }
}

void WorkerPool::worker_main() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    ++started_;
    done_cv_.notify_all();
    for (;;) {
        work_cv_.wait(lock, [&] { return stopping_ || (job_ != nullptr && job_id_ != seen); });
        if (stopping_) return;
        seen = job_id_;
        Job *job = job_;
        ++active_;
        lock.unlock();
        work(*job);
        lock.lock();
        if (--active_ == 0) done_cv_.notify_one();
    }
}

uint64_t WorkerPool::run(PieceFn fn, uint64_t count) {
    if (count == 0) return 0;
    std::lock_guard<std::mutex> call_lock(call_mutex_);
    Job job;
    job.fn = fn;
    job.end = count;
    job.threads = size_;
    if (!workers_.empty()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            ++job_id_;
        }
        work_cv_.notify_all();
    }
    work(job);
    if (!workers_.empty()) {
        // The range is used up (or abandoned): close the job to late wakers,
        // then wait for the workers still inside it.
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = nullptr;
        done_cv_.wait(lock, [&] { return active_ == 0; });
    }
    if (job.error) std::rethrow_exception(job.error);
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
        // gone and its mutexes may be locked.
        shared_pool = new WorkerPool(process_thread_count());
        shared_pool_generation = generation;
    }
    return *shared_pool;
}

}  // namespace trellisk
