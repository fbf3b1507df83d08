// The floating-point mode guard's x87 paths that need the whole x87 environment, stored and loaded.
#include "float_mode.h"

namespace trellisk {

#if defined(__x86_64__)

namespace float_mode {

namespace {

// The x87 environment as fnstenv stores it in 64-bit mode.
struct X87Environment {
    uint16_t control, unused1, status, unused2, tags, unused3;
    uint32_t instruction[2], operand[2];
};
static_assert(sizeof(X87Environment) == 28, "the 32-bit protected-mode x87 environment");

// Stores the environment, which also masks every x87 exception, without
// waiting for a pending one.
X87Environment store_x87_environment() {
    X87Environment environment;
    __asm__ __volatile__("fnstenv %0" : "=m"(environment) : : "memory");
    return environment;
}

}  // namespace

void enter_x87_control() {
    (void)store_x87_environment();
    write_x87_control(kX87Control);
}

void restore_x87_flags(uint16_t status) {
    // The status word can be written only as part of the whole environment:
    // stored, changed and loaded back, the control word with it.
    X87Environment environment = store_x87_environment();
    environment.status =
        static_cast<uint16_t>((environment.status & ~kX87Flags) | (status & kX87Flags));
    __asm__ __volatile__("fldenv %0" : : "m"(environment) : "memory");
}

}  // namespace float_mode

#endif

}  // namespace trellisk
