// The corpus engine: the statistics and permutation tests of many sequences in flight on one pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "columns.h"
#include "platform/philox.h"
#include "scoring/strided_key.h"
#include "sync.h"

namespace trellisk {

class WorkerPool;
class TrialSlot;

// Settings outside the engine's limits, or columns that do not describe rows;
// the text says which, in plain words.
class EngineError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// What every sequence is scored with.
struct EngineSettings {
    uint64_t n = 0;                      // key rows taking part: at most the key's rows
    std::optional<uint64_t> window;      // k; none: each sequence's own length
    float gamma = 0.0f;                  // the statistic's gap cost (trials use 0)
    uint64_t n_runs = 0;                 // trials of a test, at most kLayoutTrials
    std::optional<uint64_t> stop_after;  // H >= 1: the sequential test
    uint64_t seed = 0;                   // of every trial's stream (trial_streams.h)
    unsigned threads = 0;                // of the pool's, at most; 0: all of them
    bool locate = false;                 // each row's statistic with the cell it comes from
};

// What became of one sequence.
enum class RowStatus : uint8_t {
    scored,
    empty,      // no tokens
    outside,    // a token id outside 0 .. vocab_size - 1: `position`, `value`
    too_short,  // fewer tokens than the window: `length`, `k`
    too_large,  // its trials would read more words than a trial's range holds
};

struct RowResult {
    uint64_t index = 0;  // the input row
    RowStatus status = RowStatus::scored;
    uint64_t length = 0, k = 0;
    float statistic = 0.0f;
    double p_value = 1.0;  // (count + 1) / (n_runs + 1), or H / T; 1.0 for n_runs = 0
    uint64_t trials = 0;   // trials the test counted
    uint64_t position = 0;
    uint64_t value = 0;         // the offending id's bits, as the column holds it
    bool value_signed = false;  // read `value` as int64_t
    // With EngineSettings::locate, a scored row's cell of the statistic
    // (located.h): `located` unless its score table has none that is a
    // number; `start`, its window's first position, and `shift`, its first key row.
    bool located = false;
    uint64_t start = 0, shift = 0;
};

// Scores rows of tokens against one key: the statistic detect(tokens, n, k,
// key, gamma) of each, bit for bit, and unless n_runs = 0 its permutation
// test: the fixed test of n_runs trials, or with stop_after = H the
// sequential test that stops at the smallest T whose first T trials hold H
// hits (p = H / T), reporting (hits + 1) / (n_runs + 1) when all n_runs hold
// fewer. Trial t of input row i draws from trial_stream(seed, i, t), so a
// p-value depends on nothing but the seed, the row's index, its tokens and
// the settings.
//
// The work runs in step()s on the pool's threads: one detect of a sequence
// or a few trials of one is a task; the trials of many sequences are in
// flight at once, rows finish in any order and are handed out in the order
// they were added. One thread at a time may call add(), step() and take().
class CorpusEngine {
public:
    // The key is read in place and must outlive the engine; vocab_size is
    // its columns. Throws EngineError for settings outside the limits.
    CorpusEngine(WorkerPool &pool, const StridedKey &key, const EngineSettings &settings);
    ~CorpusEngine();
    CorpusEngine(const CorpusEngine &) = delete;
    CorpusEngine &operator=(const CorpusEngine &) = delete;

    // Queues rows first_index, first_index + 1, ...: row r holds the tokens
    // offsets[r] .. offsets[r + 1] - 1 of `tokens`. The columns are read in
    // place until the last of these rows has been taken. Throws EngineError
    // when the offsets are not a nondecreasing run within the tokens, or the
    // rows' indices reach kLayoutRows.
    void add(const IntColumn &tokens, const IntColumn &offsets, uint64_t first_index);

    // Works for about `seconds` (at least a quarter of that once the pool is
    // its, the tasks running at the end finishing first), or until every
    // queued row is finished. Throws std::bad_alloc or std::runtime_error when
    // a task failed; every later step throws the same.
    void step(double seconds);

    // Appends the rows finished since the last take, in the order added.
    void take(std::vector<RowResult> &out);

    // Rows added and not yet taken.
    uint64_t pending() const;

    // Threads a step runs on.
    unsigned threads() const { return threads_; }

    // What it was made with.
    const StridedKey &key() const { return key_; }
    const EngineSettings &settings() const { return settings_; }

    // Trials run so far, those that a test dropped (run beyond its stop) among
    // them.
    uint64_t trials_run() const;

    // Everything queued is finished and taken.
    bool idle() const { return pending() == 0; }

private:
    struct Row;
    struct Batch;
    struct Task;
    struct Slot;

    void work(unsigned slot);
    bool pick(Slot &slot, Task &task);
    bool fits(uint64_t bytes) const;
    uint64_t speculative_end(const Row &row) const;
    bool issue(Row &row, bool speculative, Slot &slot, Task &task);
    bool open_next(Task &task);
    void run(Task &task, Slot &slot);
    void detect(Row &row);
    void finish(Task &task, Slot &slot);
    void settle_sequential(Row &row, const Task &task);
    void finish_row(Row &row);
    void report();
    void free_row(Row *row);
    [[noreturn]] void rethrow_failure() const;

    WorkerPool &pool_;
    const StridedKey key_;
    const EngineSettings settings_;
    const PhiloxKey stream_key_;
    unsigned threads_;
    uint64_t vocab_size_;
    bool bounded_mode_;

    // Everything below is guarded by mutex_.
    mutable PthreadMutex mutex_;
    PthreadCondition wake_;
    std::deque<Batch> batches_;                   // rows still to open, in order
    std::deque<std::unique_ptr<Row>> order_;      // opened rows not yet reported, in order
    std::vector<Row *> active_;                   // rows whose test runs, oldest first
    std::vector<std::unique_ptr<Row>> draining_;  // reported rows that tasks still hold
    std::vector<RowResult> ready_;                // reported rows not yet taken
    std::vector<std::unique_ptr<Slot>> slots_;
    uint64_t added_ = 0, taken_ = 0, serials_ = 0, trials_run_ = 0;
    size_t unfinished_ = 0;      // opened rows whose result is not known
    size_t max_unfinished_ = 0;  // at once
    unsigned running_ = 0, waiting_ = 0;
    uint64_t row_bytes_ = 0, task_bytes_ = 0, held_bytes_ = 0;
    double seconds_per_trial_ = 0.0;  // a running estimate over every row
    double logarithms_due_ = 0.0;     // for the approximation's proof
    double deadline_ = 0.0;           // of the current step, in steady-clock seconds
    double step_seconds_ = 0.0;
    bool started_ = false;  // a slot of the current step has begun
    bool failed_ = false;
    bool out_of_memory_ = false;
    std::string failure_;
};

}  // namespace trellisk
