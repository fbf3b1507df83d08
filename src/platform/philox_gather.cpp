// Un-accelerated stream evaluation that works on all CPUs, and the gather family's table.
#include "philox_gather.h"

#include "isa.h"

namespace trellisk {

void philox_gather_portable(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                            uint32_t *out) {
    uint128 p = first;
    for (size_t i = 0; i < count; ++i, p += step) out[i] = philox_word(key, p);
}

namespace {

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

}  // namespace trellisk
