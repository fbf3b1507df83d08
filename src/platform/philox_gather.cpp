// Un-accelerated stream evaluation that works on all CPUs, and the tables of the gather and fill.
#include "philox_gather.h"

#include "isa.h"
#include "philox_fill.h"

namespace trellisk {

namespace {

// Blocks at a time, their rounds interleaved: three chains keep a 64-bit
// multiplier busy and their words within the general registers.
constexpr int kPortableChains = 3;

}  // namespace

void philox_gather_portable(const PhiloxKey &key, uint128 first, uint128 step, size_t count,
                            uint32_t *out) {
    uint128 p = first;
    size_t done = 0;
    for (; count - done >= kPortableChains; done += kPortableChains) {
        PhiloxCounter x[kPortableChains];
        unsigned lane[kPortableChains];
        for (int c = 0; c < kPortableChains; ++c, p += step) {
            x[c] = counter_of_block(block_of(p));
            lane[c] = lane_of(p);
        }
        philox4x32_10_chains(x, key);
        // A select rather than an index, which would keep the blocks in memory.
        for (int c = 0; c < kPortableChains; ++c)
            out[done + c] = lane[c] < 2 ? (lane[c] == 0 ? x[c][0] : x[c][1])
                                        : (lane[c] == 2 ? x[c][2] : x[c][3]);
    }
    for (; done < count; ++done, p += step) out[done] = philox_word(key, p);
}

namespace {

struct PortableBlocks {
    static constexpr size_t kBlocks = 1;
    static constexpr int kChains = kPortableChains;
    template <int C>
    static void run(const PhiloxKey &key, uint128 block, uint32_t *words) {
        PhiloxCounter x[C];
        for (int c = 0; c < C; ++c) x[c] = counter_of_block(block + c);
        philox4x32_10_chains(x, key);
        for (int c = 0; c < C; ++c)
            for (int w = 0; w < 4; ++w) words[4 * c + w] = x[c][w];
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
