// The floating-point mode every result is defined in, set for a scope on the thread that computes.
#pragma once

#include <cstdint>

#if !defined(__x86_64__) && !defined(__aarch64__)
#include <cfenv>
#endif

namespace trellisk {

// For its lifetime, the thread that made it computes in IEEE 754 single and
// double precision rounded to nearest (ties to even), with subnormal inputs
// and results kept (no flush-to-zero, no denormals-are-zero) and every
// floating-point exception masked, so that nothing traps. Its destructor,
// on the same thread, gives back the whole environment the guard found:
// rounding, flush and trap settings, and the sticky exception flags as they
// were, whatever the code in between raised. Guards nest.
//
// Every thread that computes results holds one while it does: the module's
// call frames around the whole call, the worker pool around the pieces of a
// sum. Code that it calls and that sets a mode of its own (a conversion's
// Python method, say) is not guarded against.
//
// On x86-64 that is MXCSR, which all float and double arithmetic uses, and
// the x87 control and status words, which long double code uses (NumPy's
// float() of a long double, run by a conversion); on AArch64, FPCR and FPSR.
// A thread already in the mode pays a few register reads and one write.
class FloatModeGuard {
public:
    FloatModeGuard();
    ~FloatModeGuard();
    FloatModeGuard(const FloatModeGuard &) = delete;
    FloatModeGuard &operator=(const FloatModeGuard &) = delete;

private:
#if defined(__x86_64__)
    uint32_t mxcsr_;
    uint16_t x87_control_, x87_status_;
#elif defined(__aarch64__)
    uint64_t fpcr_, fpsr_;
#else
    std::fenv_t environment_;
#endif
};

#if defined(__x86_64__)

namespace float_mode {

// MXCSR: every exception masked (bits 7-12), rounding to nearest (13-14
// clear), flush-to-zero (15) and denormals-are-zero (6) off. Bits 0-5 are
// the sticky flags.
constexpr uint32_t kMxcsr = 0x1f80;
constexpr uint32_t kMxcsrFlags = 0x3f;
// x87 control word: every exception masked, 64-bit significands, rounding to
// nearest, as a thread starts. Bits 0-5 of the status word are its flags.
constexpr uint16_t kX87Control = 0x037f;
constexpr uint16_t kX87Flags = 0x3f;

inline uint32_t read_mxcsr() {
    uint32_t value;
    __asm__ __volatile__("stmxcsr %0" : "=m"(value));
    return value;
}
inline void write_mxcsr(uint32_t value) {
    __asm__ __volatile__("ldmxcsr %0" : : "m"(value) : "memory");
}
inline uint16_t read_x87_control() {
    uint16_t value;
    __asm__ __volatile__("fnstcw %0" : "=m"(value));
    return value;
}
inline void write_x87_control(uint16_t value) {
    __asm__ __volatile__("fldcw %0" : : "m"(value) : "memory");
}
inline uint16_t read_x87_status() {
    uint16_t value;
    __asm__ __volatile__("fnstsw %0" : "=m"(value));
    return value;
}
// The x87 control word set to kX87Control when an exception is pending (a
// flag raised while unmasked), which would trap at fldcw: the environment is
// stored first, which masks every x87 exception.
void enter_x87_control();
// The x87 flags set to those of `status`, nothing else changed: only code
// that used the x87 unit under a guard needs it.
void restore_x87_flags(uint16_t status);

}  // namespace float_mode

inline FloatModeGuard::FloatModeGuard()
    : mxcsr_(float_mode::read_mxcsr()),
      x87_control_(float_mode::read_x87_control()),
      x87_status_(float_mode::read_x87_status()) {
    using namespace float_mode;
    if ((mxcsr_ & ~kMxcsrFlags) != kMxcsr) write_mxcsr(kMxcsr | (mxcsr_ & kMxcsrFlags));
    if (x87_control_ != kX87Control) {
        if ((x87_status_ & ~x87_control_ & kX87Flags) != 0) {
            enter_x87_control();
        } else {
            write_x87_control(kX87Control);
        }
    }
}

inline FloatModeGuard::~FloatModeGuard() {
    using namespace float_mode;
    if (((read_x87_status() ^ x87_status_) & kX87Flags) != 0) restore_x87_flags(x87_status_);
    if (x87_control_ != kX87Control) write_x87_control(x87_control_);
    write_mxcsr(mxcsr_);  // cheaper than reading it first
}

#elif defined(__aarch64__)

namespace float_mode {

// FPCR bits that change results or trap: FIZ, AH and NEP (0-2), the trap
// enables (8-12, 15), FZ16 (19), the rounding mode (22-23), FZ (24), DN (25)
// and AHP (26). Clear, they give round to nearest, subnormals kept, NaNs
// propagated and nothing trapping. The rest is kept as found.
constexpr uint64_t kFpcrModes = 0x7 | 0x9f00 | (1u << 19) | (0x3u << 22) | (0x7u << 24);

inline uint64_t read_fpcr() {
    uint64_t value;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(value));
    return value;
}
inline void write_fpcr(uint64_t value) {
    __asm__ __volatile__("msr fpcr, %0" : : "r"(value) : "memory");
}
inline uint64_t read_fpsr() {
    uint64_t value;
    __asm__ __volatile__("mrs %0, fpsr" : "=r"(value));
    return value;
}
inline void write_fpsr(uint64_t value) {
    __asm__ __volatile__("msr fpsr, %0" : : "r"(value) : "memory");
}

}  // namespace float_mode

inline FloatModeGuard::FloatModeGuard()
    : fpcr_(float_mode::read_fpcr()), fpsr_(float_mode::read_fpsr()) {
    if ((fpcr_ & float_mode::kFpcrModes) != 0)
        float_mode::write_fpcr(fpcr_ & ~float_mode::kFpcrModes);
}

inline FloatModeGuard::~FloatModeGuard() {
    if (float_mode::read_fpsr() != fpsr_) float_mode::write_fpsr(fpsr_);
    if ((fpcr_ & float_mode::kFpcrModes) != 0) float_mode::write_fpcr(fpcr_);
}

#else

// Elsewhere through <cfenv>: the default environment is round to nearest
// with every exception masked.
inline FloatModeGuard::FloatModeGuard() {
    std::fegetenv(&environment_);
    std::fesetenv(FE_DFL_ENV);
}

inline FloatModeGuard::~FloatModeGuard() { std::fesetenv(&environment_); }

#endif

}  // namespace trellisk
