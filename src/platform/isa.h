// The one CPU dispatch point: instruction sets, their fallbacks, and the choice every family uses.
#pragma once

// A family is a job done by one implementation per instruction set (the
// alignment kernels, the Philox gather), each in a file of its own compiled
// with that set's flags (trellisk_isa_source in CMakeLists.txt). The family
// lists its implementations in a table of IsaImplementation rows and asks
// implementation_for() which one runs. Adding an implementation is one file,
// one row and one CMake line; adding an instruction set is one enumerator, one
// row of the table in isa.cpp and its flags in CMakeLists.txt.
//
// Not for the instruction-set files themselves: this header has inline
// templates, which a file built with wider flags could emit with instructions
// that another CPU lacks.

#include <cstddef>

namespace trellisk {

// Within a processor family, a later instruction set is the faster one where both run.
enum class Isa { portable, avx2, avx512 };

// Every instruction set, in the order of the enumeration.
constexpr Isa kIsas[] = {Isa::portable, Isa::avx2, Isa::avx512};

// "portable", "avx2" or "avx512".
const char *isa_name(Isa isa);

// Where a choice goes when the CPU lacks an instruction set, or a family has
// no implementation for it: avx512 -> avx2 -> portable. Portable falls back
// to itself, and every family has it.
Isa isa_fallback(Isa isa);

// Built for this processor family and run by this CPU (and its OS); avx2
// also asks for FMA, which its files use.
bool isa_supported(Isa isa);

// The fastest supported instruction set.
Isa best_isa();

// The instruction set that a value of TRELLISK_KERNEL selects. Unset (null),
// empty or unknown: best_isa(). A name of isa_name (in any case): that set
// when supported, else the first supported one down its fallbacks, so asking
// for avx512 on an AVX2-only CPU gives avx2.
Isa isa_for_setting(const char *setting);

// The instruction set every family runs on: isa_for_setting of
// TRELLISK_KERNEL, read once, on the first call.
Isa active_isa();

// One row of a family's table: its implementation for one instruction set.
template <class Fn>
struct IsaImplementation {
    Isa isa;
    Fn run;
};

// The implementation of a family for a supported instruction set: the row
// of `isa`, else of the first instruction set down its fallbacks that has a
// row. The table must have a portable row.
template <class Fn, size_t N>
Fn implementation_for(const IsaImplementation<Fn> (&table)[N], Isa isa) {
    for (;;) {
        for (const IsaImplementation<Fn> &row : table)
            if (row.isa == isa) return row.run;
        if (isa == Isa::portable) return Fn{};
        isa = isa_fallback(isa);
    }
}

}  // namespace trellisk
