// A plain pthread mutex and condition with a scoped lock, for the engine's scheduler.
#pragma once

// pthread rather than std::condition_variable, whose wait carries a symbol
// version (GLIBCXX_3.4.30) that older systems lack, as in the pool.

#include <pthread.h>

namespace trellisk {

class PthreadMutex {
public:
    PthreadMutex() = default;
    ~PthreadMutex() { pthread_mutex_destroy(&mutex_); }
    PthreadMutex(const PthreadMutex &) = delete;
    PthreadMutex &operator=(const PthreadMutex &) = delete;
    pthread_mutex_t *get() { return &mutex_; }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

class PthreadLock {
public:
    explicit PthreadLock(PthreadMutex &mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_.get()); }
    ~PthreadLock() { pthread_mutex_unlock(mutex_.get()); }
    PthreadLock(const PthreadLock &) = delete;
    PthreadLock &operator=(const PthreadLock &) = delete;
    PthreadMutex &mutex() { return mutex_; }

private:
    PthreadMutex &mutex_;
};

// Releases a held lock for its scope and takes it again at the end, also
// when an exception leaves the scope.
class PthreadUnlock {
public:
    explicit PthreadUnlock(PthreadLock &lock) : lock_(lock) {
        pthread_mutex_unlock(lock_.mutex().get());
    }
    ~PthreadUnlock() { pthread_mutex_lock(lock_.mutex().get()); }
    PthreadUnlock(const PthreadUnlock &) = delete;
    PthreadUnlock &operator=(const PthreadUnlock &) = delete;

private:
    PthreadLock &lock_;
};

class PthreadCondition {
public:
    PthreadCondition() = default;
    ~PthreadCondition() { pthread_cond_destroy(&condition_); }
    PthreadCondition(const PthreadCondition &) = delete;
    PthreadCondition &operator=(const PthreadCondition &) = delete;

    // Sleeps until woken; the lock is released meanwhile.
    void wait(PthreadLock &lock) { pthread_cond_wait(&condition_, lock.mutex().get()); }
    void wake_all() { pthread_cond_broadcast(&condition_); }

private:
    pthread_cond_t condition_ = PTHREAD_COND_INITIALIZER;
};

}  // namespace trellisk
