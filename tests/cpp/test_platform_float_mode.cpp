// The float mode guard: the standard mode inside, whatever the thread's, and the thread's own
// after; the pool's pieces in it.
#include <fenv.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "float_bits.h"
#include "permutation/bounded_trial.h"
#include "permutation/trial.h"
#include "platform/float_mode.h"
#include "platform/key_stream.h"
#include "platform/pool.h"
#include "scoring/approx_log.h"
#include "scoring/statistic.h"

namespace trellisk {
namespace {

// A thread's floating-point environment, as its registers hold it.
struct Environment {
#if defined(__x86_64__)
    uint32_t mxcsr;
    uint16_t x87_control, x87_flags;
#elif defined(__aarch64__)
    uint64_t fpcr, fpsr;
#else
    int rounding, flags;
#endif
};

Environment environment() {
#if defined(__x86_64__)
    return {float_mode::read_mxcsr(), float_mode::read_x87_control(),
            static_cast<uint16_t>(float_mode::read_x87_status() & float_mode::kX87Flags)};
#elif defined(__aarch64__)
    return {float_mode::read_fpcr(), float_mode::read_fpsr()};
#else
    return {fegetround(), fetestexcept(FE_ALL_EXCEPT)};
#endif
}

bool operator==(const Environment &a, const Environment &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string describe(const Environment &e) {
    std::ostringstream out;
    out << std::hex;
#if defined(__x86_64__)
    out << "MXCSR 0x" << e.mxcsr << ", x87 control 0x" << e.x87_control << ", x87 flags 0x"
        << e.x87_flags;
#elif defined(__aarch64__)
    out << "FPCR 0x" << e.fpcr << ", FPSR 0x" << e.fpsr;
#else
    out << "rounding 0x" << e.rounding << ", flags 0x" << e.flags;
#endif
    return out.str();
}

// A mode that a caller may have set on its thread.
struct CallerMode {
    const char *name;
    int rounding;  // for fesetround
    bool flush;    // flush-to-zero and denormals-are-zero (FZ on AArch64)
    int flags;     // sticky flags raised (masked) first
    bool traps;    // then every exception unmasked
};

const CallerMode kCallerModes[] = {
    {"to nearest", FE_TONEAREST, false, 0, false},
    {"upward", FE_UPWARD, false, 0, false},
    {"downward", FE_DOWNWARD, false, 0, false},
    {"toward zero", FE_TOWARDZERO, false, 0, false},
    {"flush to zero", FE_TONEAREST, true, 0, false},
    {"flags raised", FE_TONEAREST, false, FE_OVERFLOW | FE_UNDERFLOW | FE_INEXACT, false},
    {"traps", FE_TONEAREST, false, 0, true},
    // On x86-64 the x87 overflow flag is then pending: the next x87
    // instruction that waits for exceptions traps.
    {"all at once", FE_UPWARD, true, FE_OVERFLOW | FE_DIVBYZERO, true},
};

// Sets the mode on the calling thread; false when the processor cannot
// trap (many AArch64 cores cannot).
bool set_mode(const CallerMode &mode) {
    feclearexcept(FE_ALL_EXCEPT);  // none left from before the fork
    fesetround(mode.rounding);
    if (mode.flush) {
#if defined(__x86_64__)
        float_mode::write_mxcsr(float_mode::read_mxcsr() | 0x8040);
#elif defined(__aarch64__)
        float_mode::write_fpcr(float_mode::read_fpcr() | (uint64_t{1} << 24));
#endif
    }
    if (mode.flags != 0) feraiseexcept(mode.flags);
    return !mode.traps || feenableexcept(FE_ALL_EXCEPT) != -1;
}

// What fn() returns ("" when all is well), run in a forked child: a mode set
// there stays there. A child that dies tells by which signal.
std::string in_child(const std::function<std::string()> &fn) {
    int channel[2];
    if (pipe(channel) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        close(channel[0]);
        const std::string message = fn();
        const bool sent = write(channel[1], message.data(), message.size()) ==
                          static_cast<ssize_t>(message.size());
        _exit(sent ? 0 : 3);
    }
    close(channel[1]);
    std::string message;
    char buffer[256];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<size_t>(got));
    close(channel[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return "no child";
    if (WIFSIGNALED(status))
        return message + "child ended by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0)
        return message + "child exit status " + std::to_string(WEXITSTATUS(status));
    return message;
}

// Operations whose results tell the modes apart: each rounding direction,
// subnormal results and inputs, the library's logf, and every exception
// (which must not trap).
std::vector<uint32_t> probe() {
    volatile float one = 1.0f, three = 3.0f, tiny = 1e-40f, huge = 3e38f, zero = 0.0f;
    std::vector<uint32_t> out = {
        bits(one / three),  bits(-one / three), bits(tiny * 0.5f),       bits(tiny + zero),
        bits(huge * three), bits(one / zero),   bits(std::sqrt(-three)), bits(one - 0x1p-30f),
    };
    for (uint32_t j : {1u, 12345u, 1u << 23, kEntries - 1}) out.push_back(bits(library_cost(j)));
    return out;
}

std::string differences(const std::vector<uint32_t> &got, const std::vector<uint32_t> &want) {
    std::ostringstream out;
    out << std::hex;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i)
        if (got[i] != want[i]) out << " [" << i << "] 0x" << got[i] << " for 0x" << want[i];
    return out.str();
}

// The x87 unit's divide-by-zero flag, raised by an x87 division (masked
// under the guard); no-op elsewhere.
void divide_by_zero_on_x87() {
#if defined(__x86_64__)
    __asm__ __volatile__("fld1\n\tfldz\n\tfdivrp\n\tfstp %%st(0)" : : : "memory", "st");
#endif
}

// Under every mode a caller may have set: inside a guard (and one nested in
// it) the probes give their round-to-nearest bits and trap on nothing, x87
// code included; after it, the caller's whole environment is back, its
// sticky flags neither cleared nor added to.
TEST(FloatModeGuard, ComputesInTheStandardModeAndGivesTheCallersEnvironmentBack) {
    const std::vector<uint32_t> standard = probe();
    for (const CallerMode &mode : kCallerModes) {
        const std::string failure = in_child([&]() -> std::string {
            if (!set_mode(mode)) return "";  // no traps to test here
            const Environment caller = environment();
            std::string out;
            {
                const FloatModeGuard guard;
                out += differences(probe(), standard);
                divide_by_zero_on_x87();
                const Environment inside = environment();
                {
                    const FloatModeGuard nested;
                    out += differences(probe(), standard);
                }
                if (!(environment() == inside))
                    out += " nested guard left " + describe(environment());
                if (fegetround() != FE_TONEAREST) out += " rounding not to nearest";
            }
            const Environment after = environment();
            if (!(after == caller))
                out += " after: " + describe(after) + ", before: " + describe(caller);
            return out;
        });
        EXPECT_EQ(failure, "") << mode.name;
    }
}

// The pieces of a sum run in the standard mode on the workers, which start
// with the mode of the thread that made the pool, and on the caller alike:
// full trials' statistics, bounded trials' outcomes at their statistics and
// a statistic with subnormal gap costs come out as in a thread in that mode;
// and the caller has its own environment back.
TEST(FloatModeGuard, PiecesOfASumRunInTheStandardModeOnEveryThread) {
    const TokenSequence tokens = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4};
    const uint64_t n = 24, k = 12, vocab_size = 10;
    const Approximation proven{true, measure_log_error(0, kEntries).delta};
    constexpr uint64_t kTrials = 64;
    const auto stream_of = [](uint64_t trial) { return KeyStream({7, 11}, trial << 40); };

    // What one index computes: a full trial's statistic, the outcomes of
    // bounded trials with test_result at that statistic and one float below
    // (1 and 0 here, flipped by any other rounding), and a statistic that
    // is all subnormal gap costs.
    std::vector<float> statistics(kTrials);
    for (uint64_t i = 0; i < kTrials; ++i) {
        const TrialPlan plan(tokens, n, k, vocab_size, -1.0f);
        TrialWorkspace workspace(plan);
        KeyStream stream = stream_of(i);
        statistics[i] = trial_statistic(plan, &workspace, stream);
    }
    const KeyMatrix empty_rows{{}, std::vector<size_t>(4, 0)};  // three empty rows
    const auto compute = [&](uint64_t i) {
        std::vector<uint32_t> out;
        const TrialPlan plan(tokens, n, k, vocab_size, -1.0f);
        TrialWorkspace workspace(plan);
        KeyStream stream = stream_of(i);
        out.push_back(bits(trial_statistic(plan, &workspace, stream)));
        for (const float t : {statistics[i], std::nextafter(statistics[i], -INFINITY)}) {
            const TrialPlan at(tokens, n, k, vocab_size, t);
            BoundedTrials trials(at);
            for (const Approximation &costs : {Approximation{}, proven}) {
                KeyStream again = stream_of(i);
                out.push_back(static_cast<uint32_t>(trials.run(again, costs)));
            }
        }
        out.push_back(bits(detection_statistic({1, 2, 3}, 3, 2, empty_rows, 1e-40f)));
        return out;
    };
    std::vector<std::vector<uint32_t>> standard(kTrials);
    for (uint64_t i = 0; i < kTrials; ++i) standard[i] = compute(i);

    for (const CallerMode &mode : kCallerModes) {
        const std::string failure = in_child([&]() -> std::string {
            if (!set_mode(mode)) return "";
            const Environment caller = environment();
            WorkerPool pool(4);
            std::vector<std::vector<uint32_t>> got(kTrials);
            pool.sum(kTrials, [&](uint64_t begin, uint64_t end) {
                for (uint64_t i = begin; i < end; ++i) got[i] = compute(i);
                return uint64_t{0};
            });
            std::string out;
            for (uint64_t i = 0; i < kTrials; ++i) {
                const std::string d = differences(got[i], standard[i]);
                if (!d.empty()) out += " index " + std::to_string(i) + ":" + d;
            }
            if (!(environment() == caller)) out += " caller left in " + describe(environment());
            return out;
        });
        EXPECT_EQ(failure, "") << mode.name;
    }
}

}  // namespace
}  // namespace trellisk
