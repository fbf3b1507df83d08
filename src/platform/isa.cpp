// The instruction-set table, the CPU's support for each set, and the process's choice among them.
#include "isa.h"

#include <strings.h>

#include <cstdlib>

namespace trellisk {

namespace {

struct IsaRow {
    Isa isa;
    const char *name;
    Isa fallback;
    bool (*cpu_runs)();
};

bool always() { return true; }

#if defined(TRELLISK_X86_ISAS)
// These also check that the OS saves the vector registers. The AVX2 files
// take fused multiply-adds too (approx_log_avx2.cpp), which every AVX2
// processor of either vendor but a few has.
bool cpu_runs_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
bool cpu_runs_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
#else
// This processor family builds no x86 file (CMakeLists.txt): only portable.
bool cpu_runs_avx2() { return false; }
bool cpu_runs_avx512() { return false; }
#endif

// In the order of the enumeration.
constexpr IsaRow kTable[] = {
    {Isa::portable, "portable", Isa::portable, always},
    {Isa::avx2, "avx2", Isa::portable, cpu_runs_avx2},
    {Isa::avx512, "avx512", Isa::avx2, cpu_runs_avx512},
};
static_assert(sizeof kTable / sizeof kTable[0] == sizeof kIsas / sizeof kIsas[0],
              "one row per instruction set");

const IsaRow &row(Isa isa) { return kTable[static_cast<int>(isa)]; }

struct Support {
    bool supported[sizeof kIsas / sizeof kIsas[0]];
    Support() {
        for (Isa isa : kIsas) supported[static_cast<int>(isa)] = row(isa).cpu_runs();
    }
};

}  // namespace

const char *isa_name(Isa isa) { return row(isa).name; }

Isa isa_fallback(Isa isa) { return row(isa).fallback; }

bool isa_supported(Isa isa) {
    static const Support support;
    return support.supported[static_cast<int>(isa)];
}

Isa best_isa() {
    Isa best = Isa::portable;
    for (Isa isa : kIsas)
        if (isa_supported(isa)) best = isa;
    return best;
}

Isa isa_for_setting(const char *setting) {
    Isa wanted = best_isa();
    if (setting != nullptr) {
        for (Isa isa : kIsas)
            if (strcasecmp(setting, isa_name(isa)) == 0) wanted = isa;
    }
    while (!isa_supported(wanted)) wanted = isa_fallback(wanted);
    return wanted;
}

Isa active_isa() {
    static const Isa chosen = isa_for_setting(std::getenv("TRELLISK_KERNEL"));
    return chosen;
}

}  // namespace trellisk
