// Philox4x32-10, the counter-based generator of Salmon, Moraes, Dror and Shaw (SC'11).
#pragma once

#include <array>
#include <cstdint>

namespace trellisk {

using PhiloxCounter = std::array<uint32_t, 4>;
using PhiloxKey = std::array<uint32_t, 2>;

namespace philox_detail {

constexpr uint32_t kMultiplier0 = 0xD2511F53u;
constexpr uint32_t kMultiplier1 = 0xCD9E8D57u;
constexpr uint32_t kWeyl0 = 0x9E3779B9u;  // golden ratio
constexpr uint32_t kWeyl1 = 0xBB67AE85u;  // sqrt(3) - 1

inline void round(PhiloxCounter &x, const PhiloxKey &key) {
    const uint64_t p0 = static_cast<uint64_t>(kMultiplier0) * x[0];
    const uint64_t p1 = static_cast<uint64_t>(kMultiplier1) * x[2];
    const uint32_t hi0 = static_cast<uint32_t>(p0 >> 32), lo0 = static_cast<uint32_t>(p0);
    const uint32_t hi1 = static_cast<uint32_t>(p1 >> 32), lo1 = static_cast<uint32_t>(p1);
    x = {hi1 ^ x[1] ^ key[0], lo1, hi0 ^ x[3] ^ key[1], lo0};
}

}  // namespace philox_detail

// Ten rounds, with the key bumped by the Weyl constants between rounds.
inline PhiloxCounter philox4x32_10(PhiloxCounter counter, PhiloxKey key) {
    philox_detail::round(counter, key);
    for (int i = 1; i < 10; ++i) {
        key[0] += philox_detail::kWeyl0;
        key[1] += philox_detail::kWeyl1;
        philox_detail::round(counter, key);
    }
    return counter;
}

}  // namespace trellisk
