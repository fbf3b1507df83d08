// The worker pool: every index once, pieces in order, failures carried to the caller, and fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "permutation/permutation.h"
#include "platform/key_stream.h"
#include "platform/pool.h"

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
