// Un-accelerated stream evaluation that works on all CPUs, and the tables of the gather and fill.
#include "philox_gather.h"

#include "isa.h"
#include "philox_fill.h"

namespace trellisk {

void philox_gather_portable(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                            uint32_t *out) {
    uint128 p = first;
    for (size_t i = 0; i < count; ++i, p += step) out[i] = philox_word(key, p);
}

namespace {

struct PortableBlocks {
    static constexpr size_t kBlocks = 1;
    static void run(const PhiloxKey &key, uint128 block, uint32_t *words) {
        const PhiloxCounter x = philox4x32_10(counter_of_block(block), key);
        for (int w = 0; w < 4; ++w) words[w] = x[w];
    }
};

}  // namespace

void philox_fill_portable(const PhiloxKey &key, uint128 first, size_t count, uint32_t *out) {
    fill_words_with<PortableBlocks>(key, first, count, out);
}

namespace {

const IsaImplementation<PhiloxFill> kFills[] = {
    {Isa::portable, philox_fill_portable},
#if defined(TRELLISK_X86_ISAS)
    {Isa::avx2, philox_fill_avx2},
    {Isa::avx512, philox_fill_avx512},
#endif
};

const IsaImplementation<PhiloxGather> kGathers[] = {
    {Isa::portable, philox_gather_portable},
#if defined(TRELLISK_X86_ISAS)
    {Isa::avx2, philox_gather_avx2},
    {Isa::avx512, philox_gather_avx512},
#endif
};

}  // namespace

PhiloxGather philox_gather_for(Isa isa) { return implementation_for(kGathers, isa); }

PhiloxGather active_philox_gather() {
    static const PhiloxGather chosen = philox_gather_for(active_isa());
    return chosen;
}

PhiloxFill philox_fill_for(Isa isa) { return implementation_for(kFills, isa); }

PhiloxFill active_philox_fill() {
    static const PhiloxFill chosen = philox_fill_for(active_isa());
    return chosen;
}

}  // namespace trellisk
