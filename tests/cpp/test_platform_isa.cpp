// The CPU dispatch point: TRELLISK_KERNEL settings, the fallback table, and the families' choices.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>

#include "platform/isa.h"
#include "platform/philox_gather.h"
#include "scoring/kernels.h"

namespace trellisk {
namespace {

// The expected values come from isa_supported, not from fixed names, so the same table holds on a
// CPU with AVX-512, with AVX2 alone or with neither.
TEST(IsaChoice, SettingSelectsSupportedIsa) {
    const Isa best = best_isa();
    // A request the CPU cannot meet steps down instead of failing: with AVX2 but no AVX-512,
    // "avx512" expects avx2, and with neither it expects portable.
    const Isa avx2_or_below = isa_supported(Isa::avx2) ? Isa::avx2 : Isa::portable;
    const Isa avx512_or_below = isa_supported(Isa::avx512) ? Isa::avx512 : avx2_or_below;
    struct Case {
        const char *setting;
        Isa expected;
    };
    // Case is ignored but the whole string must match. The trailing space in "avx512 " and the
    // bare prefix "avx" make them unknown names, which give the best set just as an unset or empty
    // variable does.
    const Case cases[] = {
        {nullptr, best},
        {"", best},
        {"portable", Isa::portable},
        {"PORTABLE", Isa::portable},
        {"avx2", avx2_or_below},
        {"AVX2", avx2_or_below},
        {"avx512", avx512_or_below},
        {"sse4", best},
        {"avx512 ", best},
        {"avx", best},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isa_for_setting(c.setting), c.expected) << (c.setting ? c.setting : "(unset)");
    // Holds under whatever setting the test process was started with, a null from getenv included.
    EXPECT_EQ(active_isa(), isa_for_setting(std::getenv("TRELLISK_KERNEL")));
    EXPECT_TRUE(isa_supported(Isa::portable));
    EXPECT_TRUE(isa_supported(best));
}

// Run by ctest once under each forced TRELLISK_KERNEL (tests/cpp/CMakeLists.txt):
// the named instruction set runs wherever the CPU has it, else one below it.
TEST(IsaChoice, AForcedSettingIsTheActiveIsa) {
    const char *setting = std::getenv("TRELLISK_KERNEL");
    if (setting == nullptr) GTEST_SKIP() << "TRELLISK_KERNEL is not set";
    // Stays false when the setting matches no name, so a misspelled one fails here rather than
    // passing on the best set.
    bool named = false;
    for (Isa isa : kIsas) {
        if (strcasecmp(setting, isa_name(isa)) != 0) continue;
        named = true;
        // The else branch compares enumerators as integers, so Isa must keep its values rising
        // from portable to avx512.
        if (isa_supported(isa))
            EXPECT_EQ(active_isa(), isa) << setting;
        else
            EXPECT_LT(static_cast<int>(active_isa()), static_cast<int>(isa)) << setting;
    }
    EXPECT_TRUE(named) << "TRELLISK_KERNEL=" << setting << " names no instruction set";
}

TEST(IsaChoice, Names) {
    EXPECT_STREQ(isa_name(Isa::portable), "portable");
    EXPECT_STREQ(isa_name(Isa::avx2), "avx2");
    EXPECT_STREQ(isa_name(Isa::avx512), "avx512");
}

// Portable is its own fallback, so a walk down the chain has to stop there and cannot wait for a
// null or an end marker.
TEST(IsaChoice, FallbacksEndAtPortable) {
    EXPECT_EQ(isa_fallback(Isa::avx512), Isa::avx2);
    EXPECT_EQ(isa_fallback(Isa::avx2), Isa::portable);
    EXPECT_EQ(isa_fallback(Isa::portable), Isa::portable);
}

// A family without a row for some instruction set runs the row its
// fallbacks reach first.
TEST(IsaChoice, AFamilyRunsTheFirstRowDownTheFallbacks) {
    using Fn = int (*)();
    // Each row returns its own number to show which was chosen. With no avx2 row, a request for
    // avx2 must go down to 0, never up to the avx512 row's 2.
    const IsaImplementation<Fn> sparse[] = {
        {Isa::portable, [] { return 0; }},
        {Isa::avx512, [] { return 2; }},
    };
    EXPECT_EQ(implementation_for(sparse, Isa::portable)(), 0);
    EXPECT_EQ(implementation_for(sparse, Isa::avx2)(), 0);
    EXPECT_EQ(implementation_for(sparse, Isa::avx512)(), 2);
    const IsaImplementation<Fn> portable_only[] = {{Isa::portable, [] { return 7; }}};
    for (Isa isa : kIsas) EXPECT_EQ(implementation_for(portable_only, isa)(), 7) << isa_name(isa);
}

// The kernels and the Philox gather and fill all run on the one active choice.
TEST(IsaChoice, EveryFamilyFollowsTheActiveIsa) {
    // These checks compare function pointers and run none of the functions.
    EXPECT_EQ(active_philox_gather(), philox_gather_for(active_isa()));
    EXPECT_EQ(active_philox_fill(), philox_fill_for(active_isa()));
    for (Isa isa : kIsas) {
        if (!isa_supported(isa)) continue;
        EXPECT_NE(philox_gather_for(isa), nullptr) << isa_name(isa);
        EXPECT_NE(philox_fill_for(isa), nullptr) << isa_name(isa);
        EXPECT_NE(kernel_for(isa), nullptr) << isa_name(isa);
    }
#if defined(TRELLISK_X86_ISAS)
    // The AVX functions are named only under the macro, so builds without it need not provide
    // them.
    if (isa_supported(Isa::avx512)) {
        EXPECT_EQ(philox_gather_for(Isa::avx512), philox_gather_avx512);
        EXPECT_EQ(philox_fill_for(Isa::avx512), philox_fill_avx512);
        EXPECT_EQ(kernel_for(Isa::avx512), kernels::run_avx512);
    }
    if (isa_supported(Isa::avx2)) {
        EXPECT_EQ(philox_gather_for(Isa::avx2), philox_gather_avx2);
        EXPECT_EQ(philox_fill_for(Isa::avx2), philox_fill_avx2);
        EXPECT_EQ(kernel_for(Isa::avx2), kernels::run_avx2);
    }
#endif
    EXPECT_EQ(philox_gather_for(Isa::portable), philox_gather_portable);
    EXPECT_EQ(philox_fill_for(Isa::portable), philox_fill_portable);
    EXPECT_EQ(kernel_for(Isa::portable), kernels::run_portable);
}

}  // namespace
}  // namespace trellisk
