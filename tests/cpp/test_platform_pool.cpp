// The worker pool: every index once, pieces in order, whom a sum wakes, failures, fork.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "permutation/permutation.h"
#include "platform/key_stream.h"
#include "platform/pool.h"
#include "platform/thread_count.h"
#include "tests/cpp/allocator.h"

namespace trellisk {
namespace {

struct Piece {
    uint64_t begin, end;
    std::thread::id thread;
};

TEST(WorkerPool, RunsEveryIndexExactlyOnceInContiguousIncreasingPieces) {
    const uint64_t counts[] = {0, 1, 2, 3, 5, 16, 17, 31, 100, 1000, 12345};
    for (unsigned threads : {1u, 2u, 3u, 8u, 15u, 32u}) {
        WorkerPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        for (const uint64_t count : counts) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " indices");
            std::vector<std::atomic<int>> hits(count);
            std::mutex mutex;
            std::vector<Piece> pieces;
            const uint64_t total = pool.sum(count, [&](uint64_t begin, uint64_t end) {
                uint64_t weight = 0;
                for (uint64_t i = begin; i < end; ++i) {
                    hits[i].fetch_add(1);
                    weight += i + 1;  // a sum that a lost or doubled piece would change
                }
                std::lock_guard<std::mutex> lock(mutex);
                pieces.push_back({begin, end, std::this_thread::get_id()});
                return weight;
            });
            EXPECT_EQ(total, count * (count + 1) / 2);
            for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i;

            // The pieces tile the range, and each thread took its pieces in
            // increasing order.
            std::sort(pieces.begin(), pieces.end(),
                      [](const Piece &a, const Piece &b) { return a.begin < b.begin; });
            uint64_t expected_begin = 0;
            for (const auto &p : pieces) {
                ASSERT_EQ(p.begin, expected_begin);
                ASSERT_LT(p.begin, p.end);
                expected_begin = p.end;
            }
            EXPECT_EQ(expected_begin, count);
        }
    }
}

TEST(WorkerPool, PiecesShrinkTowardsTheEndAndNeverVanish) {
    const struct {
        uint64_t remaining;
        unsigned threads;
        uint64_t expected;
    } cases[] = {{1, 1, 1},   {1, 15, 1},     {29, 15, 1},    {30, 15, 1},
                 {60, 15, 2}, {1000, 1, 500}, {1000, 15, 33}, {~uint64_t{0}, 1, ~uint64_t{0} / 2}};
    for (const auto &c : cases)
        EXPECT_EQ(piece_size(c.remaining, c.threads), c.expected)
            << c.remaining << "/" << c.threads;
}

// Each piece waits until every thread of the pool has entered one, so the sum
// completes only if all of them take part, the caller included.
TEST(WorkerPool, EveryThreadIncludingTheCallerTakesPart) {
    for (unsigned threads : {1u, 2u, 6u, 15u}) {
        WorkerPool pool(threads);
        std::mutex mutex;
        std::condition_variable all_in;
        std::set<std::thread::id> seen;
        bool gave_up = false;
        pool.sum(1000, [&](uint64_t begin, uint64_t end) {
            std::unique_lock<std::mutex> lock(mutex);
            seen.insert(std::this_thread::get_id());
            all_in.notify_all();
            // A guard against hanging the suite, not a timing requirement.
            if (!all_in.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return seen.size() >= threads; }))
                gave_up = true;
            return end - begin;
        });
        EXPECT_FALSE(gave_up);
        EXPECT_EQ(seen.size(), threads);
        EXPECT_EQ(seen.count(std::this_thread::get_id()), 1u);
    }
}

TEST(WorkerPool, ManyShortSumsInARow) {
    WorkerPool pool(8);
    for (uint64_t round = 0; round < 3000; ++round) {
        const uint64_t count = round % 23;
        ASSERT_EQ(pool.sum(count, [](uint64_t b, uint64_t e) { return e - b; }), count);
    }
}

TEST(WorkerPool, CallersOnSeveralThreadsAreServedInTurn) {
    WorkerPool pool(4);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 6; ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 200; ++round) {
                const uint64_t count = 50 + c * 7 + round % 5;
                if (pool.sum(count, [](uint64_t b, uint64_t e) { return e - b; }) != count) ++wrong;
            }
        });
    for (auto &t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(WorkerPool, AFailingPieceRethrowsInTheCallerAndLaterSumsWork) {
    for (unsigned threads : {1u, 3u, 15u}) {
        WorkerPool pool(threads);
        for (uint64_t bad : {0u, 37u, 999u}) {
            std::atomic<uint64_t> started{0};
            try {
                pool.sum(1000, [&](uint64_t begin, uint64_t end) {
                    started.fetch_add(1);
                    if (begin <= bad && bad < end) throw std::runtime_error("piece failed");
                    return end - begin;
                });
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "piece failed");
            }
            EXPECT_THROW(
                pool.sum(5, [](uint64_t, uint64_t) -> uint64_t { throw std::bad_alloc(); }),
                std::bad_alloc);
            EXPECT_EQ(pool.sum(1000, [](uint64_t b, uint64_t e) { return e - b; }), 1000u);
        }
    }
}

// The voluntary context switches of every thread of this process but the
// calling one, once all of them have sat asleep for a while: a sleeping
// worker that is not woken keeps its count, a woken one goes up by one at
// least when it sleeps again.
std::map<long, long> switches_of_sleeping_threads(const std::set<long> &others) {
    const long self = syscall(SYS_gettid);
    std::map<long, long> previous;
    for (int round = 0; round < 2000; ++round) {
        std::map<long, long> now;
        bool all_asleep = true;
        DIR *tasks = opendir("/proc/self/task");
        while (const dirent *entry = readdir(tasks)) {
            const long tid = std::strtol(entry->d_name, nullptr, 10);
            if (tid <= 0 || tid == self || others.count(tid) != 0) continue;
            std::ifstream status("/proc/self/task/" + std::string(entry->d_name) + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("State:", 0) == 0) all_asleep &= line.find('S') != std::string::npos;
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    now[tid] = std::strtol(line.c_str() + 24, nullptr, 10);
            }
        }
        closedir(tasks);
        if (all_asleep && now == previous) return now;
        previous = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the workers never settled";
    return previous;
}

// A sum of a few pieces wakes only as many workers as can take one.
TEST(WorkerPool, ASumWakesOnlyTheWorkersItHasPiecesFor) {
    // Threads that are not the pool's (an emulator's, a sanitizer's) are left out.
    std::set<long> others;
    for (const auto &[tid, switches] : switches_of_sleeping_threads({})) others.insert(tid);
    WorkerPool pool(16);
    std::map<long, long> before = switches_of_sleeping_threads(others);
    ASSERT_EQ(before.size(), 15u);
    for (const uint64_t count : {1u, 1u, 2u, 5u, 3u}) {
        EXPECT_EQ(pool.sum(count, [](uint64_t b, uint64_t e) { return e - b; }), count);
        const std::map<long, long> after = switches_of_sleeping_threads(others);
        unsigned woken = 0;
        for (const auto &[tid, switches] : after) woken += switches != before[tid] ? 1 : 0;
        EXPECT_LE(woken, count - 1) << count << " indices";
        before = after;
    }
}

// No more than max_threads threads run pieces at once, the caller included.
TEST(WorkerPool, AtMostMaxThreadsTakePart) {
    WorkerPool pool(8);
    for (unsigned limit : {1u, 2u, 5u, 8u, 100u}) {
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::atomic<unsigned> inside{0}, most{0};
        const uint64_t total = pool.sum(
            64,
            [&](uint64_t begin, uint64_t end) {
                const unsigned now = inside.fetch_add(1) + 1;
                unsigned seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                // Long enough that every thread allowed in gets a piece.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                inside.fetch_sub(1);
                return end - begin;
            },
            limit);
        EXPECT_EQ(total, 64u);
        EXPECT_LE(threads.size(), std::min(limit, 8u)) << "limit " << limit;
        EXPECT_LE(most.load(), std::min(limit, 8u)) << "limit " << limit;
    }
}

// Workers run on stacks of kWorkerStackBytes, not the process's default (8
// MiB as a rule), so that many of them fit in a limited address space.
TEST(WorkerPool, WorkersRunOnSmallStacks) {
    WorkerPool pool(4);
    const pthread_t caller = pthread_self();
    std::mutex mutex;
    std::set<size_t> sizes;
    pool.sum(400, [&](uint64_t begin, uint64_t end) {
        pthread_attr_t attributes;
        size_t size = 0;
        if (!pthread_equal(pthread_self(), caller) &&
            pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &size);
            pthread_attr_destroy(&attributes);
            std::lock_guard<std::mutex> lock(mutex);
            sizes.insert(size);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return end - begin;
    });
    EXPECT_EQ(sizes, std::set<size_t>{kWorkerStackBytes});
}

// Exit status of fn() run in a forked child; a child that hangs is ended by
// its alarm and fails the test.
int in_child(const std::function<int()> &fn) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        _exit(fn());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every allocation that creating the process's pool makes, failed in turn in
// a child of its own: the creation either raises PoolError with its message
// or goes on with fewer threads, and the next call always has a pool.
TEST(ProcessPool, AFailedCreationIsPoolErrorAndTheNextCallTriesAgain) {
    enum { kPool = 1, kPoolError, kNothingFailed, kWrong };
    int pool_errors = 0;
    for (int failing = 1;; ++failing) {
        ASSERT_LT(failing, 10000);
        const int outcome = in_child([failing]() -> int {
            setenv(kThreadCountVariable, "3", 1);
            allocations_until_failure.store(failing);
            int first = kPool;
            try {
                (void)process_pool();
            } catch (const PoolError &e) {
                first = std::string(e.what()) == "cannot start the worker threads: out of memory"
                            ? kPoolError
                            : kWrong;
            }
            const bool failed = allocations_until_failure.exchange(0) <= 0;
            WorkerPool &pool = process_pool();
            if (pool.sum(1000, [](uint64_t b, uint64_t e) { return e - b; }) != 1000) return kWrong;
            return failed ? first : kNothingFailed;
        });
        ASSERT_TRUE(outcome == kPool || outcome == kPoolError || outcome == kNothingFailed)
            << "failing allocation " << failing << ": " << outcome;
        pool_errors += outcome == kPoolError ? 1 : 0;
        if (outcome == kNothingFailed) break;
    }
    EXPECT_GT(pool_errors, 0);
}

// A forked child gets a pool of its own and fresh generators: its call
// completes, and its thread's stream is keyed anew.
TEST(Fork, ChildRunsOnAFreshPoolWithReseededStreams) {
    const TokenSequence tokens = {1, 2, 3, 4};
    ASSERT_GT(permutation_test(tokens, 3, 2, 10, -1.5f, 50), 0.0);
    WorkerPool *parent_pool = &process_pool();
    const PhiloxKey parent_key = thread_stream().key();

    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);  // a hang in the child fails the test instead of the suite
        close(channel[0]);
        const double p = permutation_test(tokens, 3, 2, 10, -1.5f, 200);
        struct {
            bool fresh_pool;
            bool valid_p;
            PhiloxKey key;
        } report = {&process_pool() != parent_pool, p > 0.0 && p <= 1.0, thread_stream().key()};
        const bool sent = write(channel[1], &report, sizeof report) == sizeof report;
        _exit(sent ? 0 : 3);
    }
    close(channel[1]);
    struct {
        bool fresh_pool;
        bool valid_p;
        PhiloxKey key;
    } report{};
    const ssize_t got = read(channel[0], &report, sizeof report);
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
    EXPECT_TRUE(report.fresh_pool);
    EXPECT_TRUE(report.valid_p);
    EXPECT_NE(report.key, parent_key);

    // The parent's pool and stream carry on.
    EXPECT_EQ(&process_pool(), parent_pool);
    EXPECT_EQ(thread_stream().key(), parent_key);
    EXPECT_GT(permutation_test(tokens, 3, 2, 10, -1.5f, 50), 0.0);
}

}  // namespace
}  // namespace trellisk
