// The corpus engine: rows opened in order, detect and trials as tasks, each test's rule, rows in
// order.
#include "engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <new>
#include <optional>

#include "permutation/bounded_trial.h"
#include "permutation/bounds.h"
#include "permutation/permutation.h"
#include "permutation/trial.h"
#include "platform/pool.h"
#include "row_trials.h"
#include "scoring/statistic.h"
#include "trial_streams.h"

namespace trellisk {

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A task of trials aims at this many seconds: long beside the scheduler's
// few microseconds a task, short enough that the end of a batch and of a
// step spreads over every thread.
constexpr double kTaskSeconds = 0.5e-3;
// Before any trial has been timed.
constexpr double kPriorTrialSeconds = 1e-4;
// The trials of one task: its outcomes are the bits of one word.
constexpr uint64_t kMostTrialsPerTask = 64;

// Storage the engine holds beyond the key, kTrialStorageBudget in all (or one
// task's, when a single task needs more): open rows, running tasks, and the
// trial workspaces that slots keep between tasks, each slot only while its
// share is small (it may hold up to twice that after a rebind).
constexpr uint64_t kRetainedShare = kTrialStorageBudget / 8;

uint64_t saturated(uint128 bytes) {
    return bytes > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(bytes);
}

// A detect of `length` tokens against n rows: what a full trial of it holds
// (its cost table and the kernel's scratch rows), and its distinct positions.
uint64_t detect_bytes(uint64_t length, uint64_t n, uint64_t k) {
    return saturated(static_cast<uint128>(full_trial_bytes(length, n, k)) +
                     static_cast<uint128>(length) * 3 * sizeof(size_t));
}

// An open row besides its trials: its ids, its plan's sources, its record.
uint64_t open_row_bytes(uint64_t length) {
    return saturated(static_cast<uint128>(length) * (sizeof(int64_t) + sizeof(size_t)) + 512);
}

}  // namespace

struct CorpusEngine::Batch {
    IntColumn tokens, offsets;
    uint64_t first_index = 0;
    size_t rows = 0, opened = 0;
};

struct CorpusEngine::Row {
    uint64_t serial = 0;  // tells rows apart for the slots' workspaces
    RowResult result;
    IntColumn tokens;  // its batch's, read by its detect
    size_t begin = 0;
    bool testing = false, finished = false, reported = false;
    TokenSequence ids;
    std::optional<TrialPlan> plan;
    TrialChoices choices;
    bool bounded = false;
    uint64_t bytes = 0, trial_bytes = 0;
    // The test: trials 0 .. issued - 1 have been handed out; `decided` of
    // them are known, `hits` of those at or below the statistic.
    uint64_t issued = 0, decided = 0, hits = 0;
    // Sequential: trials 0 .. prefix - 1 are all known, prefix_hits of them
    // hits; states[x] of trial prefix + x is 0 while it runs, 1 a miss, 2 a
    // hit. Trials 0 .. needed - 1 are counted by the test whatever the
    // outcomes still unknown (fixed: all of them).
    uint64_t prefix = 0, prefix_hits = 0, needed = 0;
    std::deque<uint8_t> states;
    unsigned running = 0;           // tasks that hold it
    std::atomic<bool> stop{false};  // its test is decided: its tasks stop between trials
    double seconds_per_trial = 0.0;
};

struct CorpusEngine::Task {
    enum class Kind { none, detect, trials };
    Kind kind = Kind::none;
    Row *row = nullptr;
    uint64_t first = 0, count = 0;  // trials first .. first + count - 1
    uint64_t bytes = 0;             // a detect's storage
    uint64_t done = 0, hits = 0;    // trials run; bit i set for a hit of trial first + i
    double seconds = 0.0;
};

struct CorpusEngine::Slot {
    TrialSlot trials;
    Row *last = nullptr;  // the row of its last trials, which it goes on with where it can
    uint64_t held = 0;    // bytes its workspace may hold, counted at the largest plan since let go
};

CorpusEngine::CorpusEngine(WorkerPool &pool, const StridedKey &key, const EngineSettings &settings)
    : pool_(pool),
      key_(key),
      settings_(settings),
      stream_key_(seed_key(settings.seed)),
      threads_(settings.threads == 0 ? pool.size() : std::min(settings.threads, pool.size())),
      vocab_size_(key.columns),
      bounded_mode_(active_trial_mode() == TrialMode::bounded) {
    if (settings.n > key.rows())
        throw EngineError("n = " + std::to_string(settings.n) + " exceeds the key's " +
                          std::to_string(key.rows()) + (key.rows() == 1 ? " row" : " rows"));
    if (settings.n_runs > kLayoutTrials)
        throw EngineError("n_runs = " + std::to_string(settings.n_runs) +
                          " exceeds 2^40, the most trials a test's streams number");
    if (settings.stop_after && *settings.stop_after == 0)
        throw EngineError("stop_after must be at least 1");
    for (unsigned i = 0; i < threads_; ++i) slots_.emplace_back(new Slot);
    max_unfinished_ = 8 * static_cast<size_t>(threads_) + 8;
}

CorpusEngine::~CorpusEngine() = default;

void CorpusEngine::add(const IntColumn &tokens, const IntColumn &offsets, uint64_t first_index) {
    if (offsets.size == 0) throw EngineError("offsets must hold at least one entry");
    const size_t rows = offsets.size - 1;
    uint64_t previous = 0;
    for (size_t i = 0; i < offsets.size; ++i) {
        const uint64_t bits = offsets.bits(i);
        const bool negative = offsets.is_signed() && static_cast<int64_t>(bits) < 0;
        if (negative || bits > tokens.size)
            throw EngineError(
                "offset " + std::to_string(i) + " is " +
                (negative ? std::to_string(static_cast<int64_t>(bits)) : std::to_string(bits)) +
                ", outside the " + std::to_string(tokens.size) + " tokens");
        if (i > 0 && bits < previous)
            throw EngineError("offsets decrease: offset " + std::to_string(i) + " is " +
                              std::to_string(bits) + ", below " + std::to_string(previous));
        previous = bits;
    }
    if (first_index > kLayoutRows || rows > kLayoutRows - first_index)
        throw EngineError("row indices reach 2^40, the most rows the trials' streams number");
    if (rows == 0) return;
    PthreadLock lock(mutex_);
    batches_.push_back({tokens, offsets, first_index, rows, 0});
    added_ += rows;
    if (bounded_mode_ && settings_.n_runs > 0) {
        // What the batch's trials would spend on library logarithms, about:
        // a null text's sequential test takes some 2 H trials.
        const double trials =
            settings_.stop_after
                ? std::min<double>(settings_.n_runs,
                                   2.0 * static_cast<double>(*settings_.stop_after))
                : static_cast<double>(settings_.n_runs);
        const double ids = std::min<double>(
            static_cast<double>(offsets.bits(rows) - offsets.bits(0)) / static_cast<double>(rows),
            static_cast<double>(vocab_size_));
        logarithms_due_ +=
            static_cast<double>(rows) * trials * static_cast<double>(settings_.n) * ids;
    }
}

uint64_t CorpusEngine::pending() const {
    PthreadLock lock(mutex_);
    return added_ - taken_;
}

uint64_t CorpusEngine::trials_run() const {
    PthreadLock lock(mutex_);
    return trials_run_;
}

void CorpusEngine::take(std::vector<RowResult> &out) {
    PthreadLock lock(mutex_);
    out.insert(out.end(), ready_.begin(), ready_.end());
    taken_ += ready_.size();
    ready_.clear();
}

void CorpusEngine::rethrow_failure() const {
    if (out_of_memory_) throw std::bad_alloc();
    throw std::runtime_error(failure_);
}

void CorpusEngine::step(double seconds) {
    double logarithms;
    {
        PthreadLock lock(mutex_);
        if (failed_) rethrow_failure();
        logarithms = logarithms_due_;
        logarithms_due_ = 0.0;
        deadline_ = now_seconds() + seconds;
        step_seconds_ = seconds;
        started_ = false;
    }
    // Outside the pieces below: the proof takes the pool for itself.
    if (logarithms > 0.0) prepare_bounded_trials(pool_, logarithms);
    try {
        pool_.sum(
            threads_,
            [this](uint64_t begin, uint64_t end) {
                for (uint64_t slot = begin; slot < end; ++slot) work(static_cast<unsigned>(slot));
                return uint64_t{0};
            },
            threads_);
    } catch (const std::bad_alloc &) {
        PthreadLock lock(mutex_);
        failed_ = out_of_memory_ = true;
        throw;
    } catch (const std::exception &e) {
        PthreadLock lock(mutex_);
        failed_ = true;
        failure_ = e.what();
        throw;
    }
}

// One slot's share of a step: tasks one after another until the deadline,
// a failure, or the end of the work; between tasks it sleeps while others
// run tasks that may bring more.
void CorpusEngine::work(unsigned index) {
    Slot &slot = *slots_[index];
    PthreadLock lock(mutex_);
    if (!started_) {
        // The pool was busy until now (another engine's step): a quarter of
        // the step is left at least.
        started_ = true;
        deadline_ = std::max(deadline_, now_seconds() + step_seconds_ / 4);
    }
    Task task;
    try {
        // A slot takes one task at least, so that every step moves on.
        for (bool first = true;; first = false) {
            if (failed_ || (!first && now_seconds() >= deadline_)) break;
            if (!pick(slot, task)) {
                if (running_ == 0) break;  // nothing runs, so nothing more can become ready
                ++waiting_;
                wake_.wait(lock);
                --waiting_;
                continue;
            }
            ++running_;
            {
                PthreadUnlock unlocked(lock);
                run(task, slot);
            }
            --running_;
            if (failed_) break;  // the rows may be half updated: leave them as they are
            finish(task, slot);
            task = Task{};
            if (waiting_ > 0) wake_.wake_all();
        }
    } catch (...) {
        // Under the lock again (PthreadUnlock takes it back). The engine is
        // done for: the slots asleep wake up to leave, and the pool hands the
        // failure to step().
        failed_ = true;
        wake_.wake_all();
        throw;
    }
    if (waiting_ > 0) wake_.wake_all();
}

// The next task for a slot, oldest rows first: its own row's trials that the
// test certainly counts, then any row's, then the next row's detect, and only
// when none of these is left, trials the test may count (speculative).
bool CorpusEngine::pick(Slot &slot, Task &task) {
    if (slot.last && issue(*slot.last, false, slot, task)) return true;
    for (Row *row : active_)
        if (row != slot.last && issue(*row, false, slot, task)) return true;
    if (open_next(task)) return true;
    for (Row *row : active_)
        if (issue(*row, true, slot, task)) return true;
    return false;
}

bool CorpusEngine::fits(uint64_t bytes) const {
    return running_ == 0 || row_bytes_ + task_bytes_ + held_bytes_ + bytes <= kTrialStorageBudget;
}

uint64_t CorpusEngine::speculative_end(const Row &row) const {
    if (!settings_.stop_after) return row.needed;
    // The trials the test takes in all, expected from every outcome known so
    // far: H over the estimated rate of hits.
    const double rate =
        (static_cast<double>(row.hits) + 1.0) / (static_cast<double>(row.decided) + 2.0);
    const double expected = std::ceil(static_cast<double>(*settings_.stop_after) / rate);
    const uint64_t end = expected >= static_cast<double>(settings_.n_runs)
                             ? settings_.n_runs
                             : static_cast<uint64_t>(expected);
    return std::max(row.needed, end);
}

bool CorpusEngine::issue(Row &row, bool speculative, Slot &slot, Task &task) {
    if (!row.testing || row.finished) return false;
    const uint64_t end = speculative ? speculative_end(row) : row.needed;
    if (end <= row.issued) return false;
    const double per_trial = row.seconds_per_trial > 0.0 ? row.seconds_per_trial
                             : seconds_per_trial_ > 0.0  ? seconds_per_trial_
                                                         : kPriorTrialSeconds;
    const double by_time = std::clamp(kTaskSeconds / per_trial, 1.0, double(kMostTrialsPerTask));
    // A quarter of what is left at most, so that a row's last trials spread.
    const uint64_t left = end - row.issued;
    const uint64_t count =
        std::min({left, static_cast<uint64_t>(by_time), std::max<uint64_t>(1, left / 4)});
    const uint64_t held = std::max(slot.held, row.trial_bytes);
    if (!fits(held - slot.held)) return false;
    held_bytes_ += held - slot.held;
    slot.held = held;
    task = Task{};
    task.kind = Task::Kind::trials;
    task.row = &row;
    task.first = row.issued;
    task.count = count;
    row.issued += count;
    if (settings_.stop_after) row.states.insert(row.states.end(), count, 0);
    ++row.running;
    slot.last = &row;
    return true;
}

bool CorpusEngine::open_next(Task &task) {
    if (batches_.empty() || unfinished_ >= max_unfinished_) return false;
    Batch &batch = batches_.front();
    const uint64_t begin = batch.offsets.bits(batch.opened);
    const uint64_t length = batch.offsets.bits(batch.opened + 1) - begin;
    const uint64_t bytes = detect_bytes(length, settings_.n, settings_.window.value_or(length));
    const uint64_t kept = open_row_bytes(length);
    if (!fits(bytes + kept)) return false;
    std::unique_ptr<Row> row(new Row);
    row->serial = ++serials_;
    row->result.index = batch.first_index + batch.opened;
    row->result.length = length;
    row->tokens = batch.tokens;
    row->begin = static_cast<size_t>(begin);
    row->bytes = kept;
    row->running = 1;
    task = Task{};
    task.kind = Task::Kind::detect;
    task.row = row.get();
    task.bytes = bytes;
    order_.push_back(std::move(row));
    ++unfinished_;
    row_bytes_ += kept;
    task_bytes_ += bytes;
    if (++batch.opened == batch.rows) batches_.pop_front();
    return true;
}

void CorpusEngine::run(Task &task, Slot &slot) {
    Row &row = *task.row;
    if (task.kind == Task::Kind::detect) {
        detect(row);
        return;
    }
    const double started = now_seconds();
    for (uint64_t i = 0; i < task.count; ++i) {
        if (row.stop.load(std::memory_order_relaxed)) break;
        const KeyStream origin = trial_stream(stream_key_, row.result.index, task.first + i);
        if (slot.trials.run(row.serial, *row.plan, row.bounded, &row.choices, origin))
            task.hits |= uint64_t{1} << i;
        ++task.done;
    }
    task.seconds = now_seconds() - started;
}

// A row's checks and statistic, then what its test needs: its plan, or the
// result when the outcome of every trial is known without a key.
void CorpusEngine::detect(Row &row) {
    RowResult &r = row.result;
    const uint64_t length = r.length;
    r.k = settings_.window.value_or(length);
    if (length == 0) {
        r.status = RowStatus::empty;
        return;
    }
    // Every id as 64 bits: a negative one, sign-extended, lies above any
    // vocabulary too, since a key has fewer than 2^63 columns.
    row.ids.resize(static_cast<size_t>(length));
    for (size_t i = 0; i < row.ids.size(); ++i) {
        const uint64_t bits = row.tokens.bits(row.begin + i);
        if (bits >= vocab_size_) {
            r.status = RowStatus::outside;
            r.position = i;
            r.value = bits;
            r.value_signed = row.tokens.is_signed();
            return;
        }
        row.ids[i] = static_cast<int64_t>(bits);
    }
    if (r.k > length) {
        r.status = RowStatus::too_short;
        return;
    }
    const uint64_t n = settings_.n, k = r.k, n_runs = settings_.n_runs;
    if (settings_.locate) {
        const LocatedStatistic located = located_statistic(row.ids, n, k, key_, settings_.gamma);
        r.statistic = located.statistic;
        if (located.cell) {
            r.located = true;
            r.start = located.cell->start;
            r.shift = located.cell->shift;
        }
    } else {
        r.statistic = detection_statistic(row.ids, n, k, key_, settings_.gamma);
    }
    r.p_value = 1.0;
    if (n_runs == 0) return;
    const auto as_p = [&](uint64_t count) {
        return (static_cast<double>(count) + 1.0) / (static_cast<double>(n_runs) + 1.0);
    };
    if (const auto outcome = outcome_without_key(row.ids, n, k, vocab_size_, r.statistic)) {
        // Every trial a hit, or none: the fixed test counts n_runs or 0; the
        // sequential one stops at trial H or runs them all.
        const uint64_t stop_after = settings_.stop_after.value_or(~uint64_t{0});
        if (*outcome && stop_after <= n_runs) {
            r.p_value = 1.0;
            r.trials = stop_after;
        } else {
            r.p_value = as_p(*outcome ? n_runs : 0);
            r.trials = n_runs;
        }
        return;
    }
    row.plan.emplace(row.ids, n, k, vocab_size_, r.statistic);
    if (!fits_trial_range(row.plan->distinct(), n)) {
        r.status = RowStatus::too_large;
        return;
    }
    row.bounded = bounded_mode_ && BoundedTrials::apply(*row.plan);
    row.trial_bytes = storage_of_a_trial(*row.plan);
    row.testing = true;
}

void CorpusEngine::finish(Task &task, Slot &slot) {
    Row &row = *task.row;
    --row.running;
    if (task.kind == Task::Kind::detect) {
        task_bytes_ -= task.bytes;
        if (row.testing) {
            row.needed = settings_.stop_after ? std::min(settings_.n_runs, *settings_.stop_after)
                                              : settings_.n_runs;
            const auto later = std::upper_bound(
                active_.begin(), active_.end(), row.serial,
                [](uint64_t serial, const Row *other) { return serial < other->serial; });
            active_.insert(later, &row);
        } else {
            finish_row(row);
        }
    } else {
        trials_run_ += task.done;
        if (task.done > 0) {
            const double per_trial = task.seconds / static_cast<double>(task.done);
            row.seconds_per_trial = row.seconds_per_trial > 0.0
                                        ? 0.75 * row.seconds_per_trial + 0.25 * per_trial
                                        : per_trial;
            seconds_per_trial_ =
                seconds_per_trial_ > 0.0 ? 0.9 * seconds_per_trial_ + 0.1 * per_trial : per_trial;
        }
        if (!row.finished) {
            if (settings_.stop_after) {
                settle_sequential(row, task);
            } else {
                row.decided += task.done;
                row.hits += static_cast<uint64_t>(__builtin_popcountll(task.hits));
                if (row.decided == settings_.n_runs) {
                    row.result.p_value = (static_cast<double>(row.hits) + 1.0) /
                                         (static_cast<double>(settings_.n_runs) + 1.0);
                    row.result.trials = settings_.n_runs;
                    finish_row(row);
                }
            }
        }
        // A workspace too large to keep between tasks goes at once.
        if (slot.held > kRetainedShare / threads_) {
            slot.trials.release();
            held_bytes_ -= slot.held;
            slot.held = 0;
        }
    }
    if (row.finished && row.reported && row.running == 0) {
        const auto it =
            std::find_if(draining_.begin(), draining_.end(),
                         [&](const std::unique_ptr<Row> &r) { return r.get() == &row; });
        std::unique_ptr<Row> gone = std::move(*it);
        draining_.erase(it);
        free_row(gone.get());
    }
    report();
}

// Takes in the outcomes of a task, then goes along the trials in their
// order: the test stops at the first trial T by which H hits are known, and
// only outcomes of trials up to T are ever counted, whichever finished first.
void CorpusEngine::settle_sequential(Row &row, const Task &task) {
    const uint64_t stop_after = *settings_.stop_after, n_runs = settings_.n_runs;
    for (uint64_t i = 0; i < task.done; ++i)
        row.states[static_cast<size_t>(task.first + i - row.prefix)] = (task.hits >> i) & 1 ? 2 : 1;
    row.decided += task.done;
    row.hits += static_cast<uint64_t>(__builtin_popcountll(task.hits));
    while (!row.states.empty() && row.states.front() != 0) {
        row.prefix_hits += row.states.front() == 2;
        ++row.prefix;
        row.states.pop_front();
        if (row.prefix_hits == stop_after) {
            row.result.p_value = static_cast<double>(stop_after) / static_cast<double>(row.prefix);
            row.result.trials = row.prefix;
            finish_row(row);
            return;
        }
    }
    if (row.prefix == n_runs) {
        row.result.p_value =
            (static_cast<double>(row.prefix_hits) + 1.0) / (static_cast<double>(n_runs) + 1.0);
        row.result.trials = n_runs;
        finish_row(row);
        return;
    }
    // The test stops no earlier than the first trial by which H hits are
    // possible, counting every trial not known to miss: all trials up to it
    // are counted.
    uint64_t possible = row.prefix_hits;
    for (size_t x = 0; x < row.states.size(); ++x) {
        if (row.states[x] != 1 && ++possible == stop_after) {
            row.needed = row.prefix + x + 1;
            return;
        }
    }
    row.needed = std::min(n_runs, row.issued + (stop_after - possible));
}

void CorpusEngine::finish_row(Row &row) {
    row.finished = true;
    row.stop.store(true, std::memory_order_relaxed);
    --unfinished_;
    const auto it = std::find(active_.begin(), active_.end(), &row);
    if (it != active_.end()) active_.erase(it);
}

// Hands the finished rows at the front on, in order. Whatever may fail (the
// room for the result, and for a row that tasks still hold) comes before a
// row leaves order_, so that a failure never frees a row a task is using.
void CorpusEngine::report() {
    while (!order_.empty() && order_.front()->finished) {
        Row &row = *order_.front();
        if (row.running > 0) draining_.reserve(draining_.size() + 1);
        ready_.push_back(row.result);
        row.reported = true;
        if (row.running > 0) {
            draining_.push_back(std::move(order_.front()));
        } else {
            free_row(&row);
        }
        order_.pop_front();
    }
}

void CorpusEngine::free_row(Row *row) {
    row_bytes_ -= row->bytes;
    for (const std::unique_ptr<Slot> &slot : slots_)
        if (slot->last == row) slot->last = nullptr;
}

}  // namespace trellisk
